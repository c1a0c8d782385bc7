/*
 * Runs the device heartbeat as a detached coroutine that shares one State with the DeviceHeartbeat
 * handle through a shared_ptr. start_device_heartbeat builds an immutable plan from the server,
 * the key, the device identity, the rewritten links and the timings, then spawns the loop. Each
 * pass copies the session link under the mutex, runs one blocking post on a worker through
 * rt::run_blocking and waits the period. The handle's clear_session empties the link, and its
 * destructor requests the stop that ends the loop and breaks off a post in flight.
 * start_session_heartbeat loads the stored record first and passes its API key on.
 */
#include "app/device_heartbeat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "auth/credentials.hpp"
#include "auth/device.hpp"
#include "log/logging.hpp"
#include "util/console.hpp"
#include "velto_core/device.hpp"

namespace velto {

namespace asio = boost::asio;

namespace {

const log::Logger& heartbeat_logger() { return log::logger_of<"velto::heartbeat">(); }

}  // namespace

// Owned jointly by the handle and the loop, so it lives until the later of the two ends.
struct DeviceHeartbeat::State {
  std::mutex mu;
  std::optional<std::string> session_url;  // guarded by mu
  std::stop_source stop;

  // Returns a copy taken under the lock, so a beat works on its own string while the main flow may
  // clear the cell.
  std::optional<std::string> link() {
    std::lock_guard lock(mu);
    return session_url;
  }
};

DeviceHeartbeat::~DeviceHeartbeat() {
  // state_ is null in a moved-from handle, which must not stop the heartbeat its successor owns.
  if (state_) state_->stop.request_stop();
}

void DeviceHeartbeat::clear_session() {
  std::lock_guard lock(state_->mu);
  state_->session_url.reset();
}

namespace {

// What the task was started with; only the session link changes later.
struct HeartbeatPlan {
  std::string server;
  std::string api_key;
  auth::DeviceIdentity device;
  std::optional<std::string> write_url;
  std::optional<std::string> admin_url;
  HeartbeatTimings timings;
};

// One heartbeat; its outcome is logged, never thrown.
void beat(const HeartbeatPlan& plan, const std::optional<std::string>& session_url,
          std::stop_token stop) {
  std::optional<auth::SessionLinks> links;
  // Without a session link, links stays empty even when write or admin links exist.
  if (session_url) links = auth::SessionLinks{*session_url, plan.write_url, plan.admin_url};
  try {
    const auto reply = auth::post_heartbeat(plan.server, plan.api_key, plan.device,
                                            auth::session_heartbeat_body(plan.device, links), stop);
    if (!reply.success()) {
      log::warn(heartbeat_logger(), "device heartbeat failed", {{"status", reply.status_text()}});
    }
  } catch (const std::exception& e) {
    // A failure once stop was requested is the call broken off at shut-down, so it is not logged.
    if (!stop.stop_requested())
      log::warn(heartbeat_logger(), "device heartbeat error", {{"err", e}});
  }
}

// The plan is shared with each call, which may outlive the task when the runtime ends.
asio::awaitable<void> device_heartbeat_loop(std::shared_ptr<const HeartbeatPlan> plan,
                                            std::shared_ptr<DeviceHeartbeat::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Stop is checked only here; the timer wait is not tied to it, so the loop may end up to one
  // period after the request.
  while (!state->stop.stop_requested()) {
    // The job holds its own reference to the plan and its own link copy, so it stays valid if the
    // coroutine frame goes first.
    auto job = [plan, link = state->link(), stop = state->stop.get_token()] {
      beat(*plan, link, stop);
    };
    co_await rt::run_blocking(std::move(job));
    // The period counts from the end of a beat: a 5 s beat with a 30 s period puts 35 s between
    // starts.
    timer.expires_after(plan->timings.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::optional<DeviceHeartbeat> start_device_heartbeat(rt::Executor ex, std::string server,
                                                      std::string api_key,
                                                      std::optional<std::string> session_url,
                                                      std::optional<std::string> write_url,
                                                      std::optional<std::string> admin_url,
                                                      HeartbeatTimings timings) {
  std::optional<auth::Credentials> stored;
  try {
    stored = auth::Credentials::load();
  } catch (const std::exception&) {
    // An unreadable record: this run reports a fresh identity of its own.
  }
  // The key goes only where the login was made, or to this machine.
  if (!auth::stored_key_allowed(server, stored ? stored->server : std::string())) {
    log::debug(heartbeat_logger(), "device heartbeat not started: the login is for another server",
               {{"server", console::escape_control(server)}});
    return std::nullopt;
  }
  auto plan = std::make_shared<const HeartbeatPlan>(HeartbeatPlan{
      .server = std::move(server),
      .api_key = std::move(api_key),
      .device =
          {
              .id = stored ? stored->device_id : auth::new_device_id(),
              .token = stored ? stored->device_token : auth::new_device_token(),
              .name = velto_core::device_name(),
              .hostname = velto_core::hostname(),
          },
      .write_url = write_url ? std::optional(tailnet_url(*write_url)) : std::nullopt,
      .admin_url = admin_url ? std::optional(tailnet_url(*admin_url)) : std::nullopt,
      .timings = timings,
  });
  auto state = std::make_shared<DeviceHeartbeat::State>();
  if (session_url) state->session_url = tailnet_url(*session_url);
  // Detached: nothing awaits the task, and the handle keeps only the State.
  asio::co_spawn(ex, device_heartbeat_loop(std::move(plan), state), asio::detached);
  return DeviceHeartbeat(std::move(state));
}

std::optional<DeviceHeartbeat> start_session_heartbeat(rt::Executor ex, const std::string& server,
                                                       const SessionSummary& session,
                                                       HeartbeatTimings timings) {
  std::optional<auth::Credentials> stored;
  try {
    stored = auth::Credentials::load();
  } catch (const std::exception&) {
    // Unlike start_device_heartbeat, an unreadable record here means no heartbeat rather than a
    // fresh identity.
    return std::nullopt;  // no heartbeat, and nothing to report
  }
  if (!stored) return std::nullopt;
  auto heartbeat =
      start_device_heartbeat(std::move(ex), server, stored->api_key, copy_link(session),
                             session.writer_link, session.admin_link, timings);
  if (heartbeat) {
    log::debug(heartbeat_logger(), "device heartbeat active",
               {{"logged_in_as", console::escape_control(stored->email)}});
  }
  return heartbeat;
}

}  // namespace velto

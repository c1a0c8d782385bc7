/*
 * Helpers shared by the controller tests. fast_timings and session_options point a controller at
 * the fake server with quick timings, and RunningSession runs Controller::run on the runtime until
 * it is stopped. Further helpers filter what the fake server received, and LogCapture collects log
 * lines in memory. RunningSession races run against a wait on a one-slot channel whose sender stop
 * destroys, and the future from co_spawn lets stop and ended_by_itself wait for the coroutine.
 * LogCapture replaces spdlog's default logger and registers its sink with log::add_sink, and its
 * destructor undoes both.
 */
#include "support/session_harness.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "log/logging.hpp"

namespace velto::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

controller::Timings fast_timings() {
  controller::Timings t;
  // A short keepalive and backoff unit keep pings and retries quick in tests.
  t.keepalive = 50ms;
  t.lifetime = 60s;
  t.backoff_unit = 10ms;
  // A loaded machine running sanitized tests can take seconds to answer; tests of the bound
  // set their own.
  t.reply_headers = 60s;
  return t;
}

controller::Options session_options(const FakeSessionServer& server) {
  controller::Options o;
  o.origin = server.url();
  o.name = "me@box";
  o.tunnel_ports = {3000};
  o.timings = fast_timings();
  return o;
}

RunningSession::RunningSession(rt::Runtime& rt, controller::Controller& c)
    : by_itself_(std::make_shared<std::atomic<bool>>(false)) {
  // Nothing is ever sent on this channel. Only the sender's lifetime matters.
  auto [tx, rx] = rt::make_channel<int>(1);
  stop_.emplace(std::move(tx));
  // Captures are passed as parameters because a coroutine lambda's captures die with the lambda
  // object, while parameters are copied into the coroutine frame. The controller is held by
  // reference, so it must outlive the session.
  auto body = [](controller::Controller& c, rt::Receiver<int> rx,
                 std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The || operator runs both and cancels the one that finishes second. Index 0 means run
    // finished first, and index 1 means the stop wait did.
    auto ended = co_await (c.run() || rx.wait_ready());
    if (ended.index() == 0) *flag = true;
  };
  done_ = asio::co_spawn(rt.executor(), body(c, std::move(rx), by_itself_), asio::use_future);
}

RunningSession::~RunningSession() { stop(); }

void RunningSession::stop() {
  // Destroying the sender ends the rx.wait_ready side unless run has already returned.
  stop_.reset();
  // get rethrows any exception from the coroutine and leaves done_ invalid, so a second stop, as
  // from the destructor, only resets.
  if (done_.valid()) done_.get();
}

bool RunningSession::ended_by_itself(std::chrono::milliseconds timeout) {
  // After stop has consumed the future, this reads the flag at once.
  if (done_.valid() && done_.wait_for(timeout) != std::future_status::ready) return false;
  return *by_itself_;
}

std::vector<pb::ClientUpdate> received_of(FakeSessionServer& server, std::size_t index,
                                          pb::ClientUpdate::ClientMessageCase kind) {
  std::vector<pb::ClientUpdate> out;
  for (const auto& r : server.stream(index).received) {
    if (r.update.client_message_case() == kind) out.push_back(r.update);
  }
  return out;
}

std::vector<pb::ClientUpdate> received_of_all(FakeSessionServer& server,
                                              pb::ClientUpdate::ClientMessageCase kind) {
  std::vector<pb::ClientUpdate> out;
  // The count is read once, so streams opened during the loop are left out.
  const auto n = server.stream_count();
  for (std::size_t i = 0; i < n; ++i) {
    auto part = received_of(server, i, kind);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

bool wait_for_received(FakeSessionServer& server, pb::ClientUpdate::ClientMessageCase kind,
                       std::size_t n, std::chrono::milliseconds timeout) {
  // Counts across all streams each time the predicate runs; with n = 2, one matching update on
  // each of two streams satisfies it.
  return server.wait_until(
      [&](const std::vector<StreamRecord>& streams) {
        std::size_t got = 0;
        for (const auto& s : streams) {
          for (const auto& r : s.received) {
            if (r.update.client_message_case() == kind) ++got;
          }
        }
        return got >= n;
      },
      timeout);
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    // Returns a copy so callers read it without holding the lock.
    return lines;
  }

 protected:
  // base_sink holds mutex_ while it calls sink_it_, so sink_it_ needs no lock of its own.
  std::vector<std::string> lines;  // guarded by mutex_

  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Only the payload is kept, without level or time.
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  // Trace level keeps this logger from filtering out any message.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  // Undone in reverse order of setup, restoring the saved default logger.
  log::remove_sink(sink_);
  spdlog::set_default_logger(previous_);
}

std::vector<std::string> LogCapture::lines() { return sink_->snapshot(); }

std::size_t LogCapture::count(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    // Counts lines, not occurrences: a line that holds text twice counts once.
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace velto::testing

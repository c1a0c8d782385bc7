/*
 * Runs a viewer's tool install or uninstall, and each stream's tool-state report, off the
 * runtime's threads and turns each outcome into a message queued on a channel. Both tool tasks
 * pass their job through run_tool_job, which sorts the result into an Outcome kind by return value
 * or exception type. The task then logs, prints a coloured "[tools]" line, records a diagnostic
 * event and sends a text result. Installs share a process-wide two-permit semaphore; a successful
 * install also writes the tool config on the blocking pool. Ids and reasons are escaped for logs
 * and console, but the result text carries them raw.
 */
#include "controller/tool_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

#include "controller/controller.hpp"
#include "controller/detail/logger.hpp"
#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "runner/tool_state_report.hpp"
#include "tools/config.hpp"
#include "tools/install.hpp"
#include "tools/uninstall.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::controller {

namespace {

// Colour codes handed to console::paint: green marks success, yellow a declined or skipped job,
// red a failure or breakage.
constexpr std::string_view green = "32";
constexpr std::string_view yellow = "33";
constexpr std::string_view red = "31";

// The outcome of one blocking tool job.
struct Outcome {
  // done and declined come from the job's bool; failed and broken from the exception type caught.
  enum Kind { done, declined, failed, broken } kind = broken;
  std::string text;  // the failure's top-level message, or what broke the job
};

// Runs `job` on the blocking pool: velto::Error is the tool work's failure; anything else
// (a broken invariant, an aborted wait) is the job's own breakage.
asio::awaitable<Outcome> run_tool_job(const std::function<bool(std::string, std::stop_token)>& job,
                                      std::string tool_id) {
  try {
    // Capturing the referenced job by copy gives the lambda its own std::function while the
    // blocking pool runs it; the pool supplies the stop token.
    auto call = [job, tool_id](std::stop_token stop) { return job(tool_id, std::move(stop)); };
    const bool result = co_await rt::run_blocking(std::move(call));
    co_return Outcome{result ? Outcome::done : Outcome::declined, {}};
  } catch (const Error& e) {
    co_return Outcome{Outcome::failed, e.what()};
  } catch (const std::exception& e) {
    co_return Outcome{Outcome::broken, e.what()};
  }
}

// One "[tools]" line on standard error, written at once. `text` holds remote text only in
// escaped form.
void print_tools_line(std::string_view colour, std::string_view text) {
  // The whole line is formatted first and written with one insertion, then flushed so it shows at
  // once.
  std::cerr << fmt::format("  {}{}\n", console::paint(colour, "[tools]"), text) << std::flush;
}

asio::awaitable<void> send_result(rt::Sender<pb::ClientUpdate>& output, std::string text) {
  pb::ClientUpdate update;
  update.set_tool_result(std::move(text));
  // Only ChannelClosed is absorbed: then the result is simply lost.
  try {
    co_await output.send(std::move(update));
  } catch (const rt::ChannelClosed&) {
    // The session is ending: nobody is left to tell.
  }
}

void enable_installed(const std::string& tool_id) {
  // update_tool_config does the read-modify-write; std::erase drops every copy of the id from
  // removed, e.g. removed [a, b, a] with id a leaves [b].
  try {
    tools::update_tool_config([&](tools::ToolConfig& config) {
      config.tools[tool_id].enabled = true;
      std::erase(config.removed, tool_id);
    });
  } catch (const std::exception& e) {
    log::warn(logger(), "failed to write tool config after install",
              {{"tool_id", console::escape_remote(tool_id)}, {"error", e}});
  }
}

}  // namespace

// Order matches the ToolJobs fields: install first, uninstall second.
ToolJobs default_tool_jobs() { return {tools::install_tool_task, tools::uninstall_tool_task}; }

rt::Semaphore& install_semaphore() {
  // Never destroyed: installs may still hold permits while the process exits.
  static auto* semaphore = new rt::Semaphore(2);
  return *semaphore;
}

asio::awaitable<void> install_task(std::string tool_id, rt::Semaphore& semaphore,
                                   rt::Sender<pb::ClientUpdate> output, ToolJobs jobs) {
  // The permit is held across the job, the config write and the result send.
  auto permit = co_await semaphore.acquire();
  const std::string id = console::escape_remote(tool_id);
  log::debug(logger(), "install permit acquired, starting install", {{"tool_id", id}});
  // The raw id goes to the job; only logs and console get the escaped one.
  const Outcome outcome = co_await run_tool_job(jobs.install, tool_id);
  const std::string why = console::escape_remote(outcome.text);
  std::string result;
  switch (outcome.kind) {
    case Outcome::done: {
      diagnostic::dlog("info", "tools", id + " installed successfully");
      print_tools_line(green, fmt::format(" {} installed successfully.", id));
      // The config write is blocking work, so it too goes to the pool; enable_installed logs its
      // own errors, and this catch covers whatever run_blocking itself throws.
      auto enable = [tool_id] { enable_installed(tool_id); };
      try {
        co_await rt::run_blocking(std::move(enable));
      } catch (const std::exception& e) {
        log::warn(logger(), "failed to write tool config after install",
                  {{"tool_id", id}, {"error", e}});
      }
      // Example: tool_id "rg" gives "ok:rg"; a failure with reason "disk full" gives "fail:rg:disk
      // full", and the reason may itself contain colons.
      result = "ok:" + tool_id;
      break;
    }
    case Outcome::declined:
      diagnostic::dlog("warn", "tools", "install requested for unknown tool: " + id);
      print_tools_line(yellow, " Unknown tool: " + id);
      result = "fail:" + tool_id + ":unknown tool";
      break;
    case Outcome::failed:
      diagnostic::dlog("error", "tools", fmt::format("install failed for {}: {}", id, why));
      print_tools_line(red, fmt::format(" Failed to install {}: {}", id, why));
      log::warn(logger(), "tool install failed", {{"tool_id", id}, {"error", why}});
      result = "fail:" + tool_id + ":" + outcome.text;
      break;
    case Outcome::broken:
      diagnostic::dlog("error", "tools", fmt::format("install panicked for {}: {}", id, why));
      print_tools_line(red, fmt::format(" Install task panicked for {}: {}", id, why));
      // The breakage text stays in the diagnostic and console lines; the result gets only a fixed
      // text.
      result = "fail:" + tool_id + ":internal error";
      break;
  }
  co_await send_result(output, std::move(result));
  // Released only once the result is queued, which may wait for room in output.
  permit.release();
}

asio::awaitable<void> uninstall_task(std::string tool_id, rt::Sender<pb::ClientUpdate> output,
                                     ToolJobs jobs) {
  const std::string id = console::escape_remote(tool_id);
  // Adapts the stop-less uninstall job to run_tool_job's signature; the token is ignored.
  const std::function<bool(std::string, std::stop_token)> uninstall =
      [job = jobs.uninstall](std::string tool, std::stop_token) {
        return job(std::move(tool));  // removing files is quick: nothing to stop
      };
  const Outcome outcome = co_await run_tool_job(uninstall, tool_id);
  const std::string why = console::escape_remote(outcome.text);
  std::string result;
  switch (outcome.kind) {
    case Outcome::done:
      diagnostic::dlog("info", "tools", id + " uninstalled successfully");
      print_tools_line(green, fmt::format(" {} uninstalled successfully.", id));
      result = "uninstall_ok:" + tool_id;
      break;
    case Outcome::declined:
      diagnostic::dlog("warn", "tools", "skipped uninstall for " + id);
      print_tools_line(yellow, " Skipped uninstall for: " + id);
      // A skip gets the same result as a removal, so the viewer cannot tell them apart.
      result = "uninstall_ok:" + tool_id;
      break;
    case Outcome::failed:
      diagnostic::dlog("error", "tools", fmt::format("uninstall failed for {}: {}", id, why));
      print_tools_line(red, fmt::format(" Failed to uninstall {}: {}", id, why));
      log::warn(logger(), "tool uninstall failed", {{"tool_id", id}, {"error", why}});
      result = "uninstall_fail:" + tool_id + ":" + outcome.text;
      break;
    case Outcome::broken:
      diagnostic::dlog("error", "tools", fmt::format("uninstall panicked for {}: {}", id, why));
      print_tools_line(red, fmt::format(" Uninstall task panicked for {}: {}", id, why));
      result = "uninstall_fail:" + tool_id + ":internal error";
      break;
  }
  co_await send_result(output, std::move(result));
}

asio::awaitable<void> tool_state_task(std::optional<terminal::ShellSettings> settings,
                                      rt::Sender<pb::ClientUpdate> requests) {
  std::optional<std::string> report;
  try {
    // settings is moved into the job; an empty optional from the report function means nothing is
    // sent.
    auto job = [settings = std::move(settings)] {
      return runner::startup_tool_state_report_task(settings);
    };
    report = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // A failed report is only logged; nothing reaches the server.
    log::warn(logger(), "tool-state report failed", {{"error", e}});
    co_return;
  }
  if (!report) co_return;
  pb::ClientUpdate update;
  update.set_tool_state_report(std::move(*report));
  try {
    // Goes through send_to_server onto the stream's request channel, not the controller's output.
    co_await send_to_server(requests, std::move(update));
  } catch (const std::exception&) {
    // The stream has ended; the next one sends a fresh report.
  }
}

}  // namespace velto::controller

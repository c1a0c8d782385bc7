#pragma once
// The controller's tool tasks: a viewer's install or uninstall of a catalog tool, answered
// with a ToolResult, and the tool-state report of each stream. Each runs the tool manager's
// blocking work on the blocking pool and only waits on the runtime's threads.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "rt/channel.hpp"
#include "rt/semaphore.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace asio = boost::asio;
namespace pb = velto_core::proto;

// The tool manager's blocking work, as plain data so that tests can hold a job at will.
struct ToolJobs {
  // true: installed; false: not a catalog id; throws velto::Error with the reason. Asked to
  // stop when the runtime shuts down, so that no install step outlives the program.
  std::function<bool(std::string, std::stop_token)> install;
  // true: removed; false: skipped (a default tool, or an id outside the catalog); throws
  // velto::Error with the reason.
  std::function<bool(std::string)> uninstall;
};

// tools::install_tool_task and tools::uninstall_tool_task.
ToolJobs default_tool_jobs();

// The process-wide limit on concurrent tool installs (2 permits); created on first use.
rt::Semaphore& install_semaphore();

// Waits for a permit of `semaphore` (held until the answer is queued), installs `tool_id` on
// the blocking pool, enables it in the tool settings when installed, prints a "[tools]" line
// on standard error, records a diagnostic event and queues the ToolResult "ok:<id>",
// "fail:<id>:unknown tool", "fail:<id>:<reason>" or "fail:<id>:internal error" into `output`
// (waiting for room; a closed channel loses it). Never throws.
asio::awaitable<void> install_task(std::string tool_id, rt::Semaphore& semaphore,
                                   rt::Sender<pb::ClientUpdate> output, ToolJobs jobs);

// The same for a removal, without a permit: "uninstall_ok:<id>" (also for a skipped default
// tool or unknown id), "uninstall_fail:<id>:<reason>" or "uninstall_fail:<id>:internal error".
asio::awaitable<void> uninstall_task(std::string tool_id, rt::Sender<pb::ClientUpdate> output,
                                     ToolJobs jobs);

// Computes the tool-state report for `settings` on the blocking pool and queues it as a
// ToolStateReport into `requests` (the stream's request channel). Nothing without a report
// (no settings) or when the stream has ended. Never throws.
asio::awaitable<void> tool_state_task(std::optional<terminal::ShellSettings> settings,
                                      rt::Sender<pb::ClientUpdate> requests);

}  // namespace velto::controller

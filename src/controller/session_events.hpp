#pragma once
// What the client does with the server's SessionEvents: every event is announced on the local
// terminal (remote text escaped), some are recorded in the diagnostic log, and the requests act:
// a viewer's tool settings are stored and hot-reloaded into this process's hooks directories,
// tool installs and removals start their tasks, sandbox approvals extend the allow-list.
//
// The stream loop must answer pings while a request's file work and detection run (the
// detection's helpers may take up to 10 seconds each), yet events must act in the order they
// came: the loop only queues each event for one worker, which handles them one at a time.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "controller/approval_order.hpp"
#include "controller/task_place.hpp"
#include "controller/tool_tasks.hpp"
#include "log/repeat_gate.hpp"
#include "rt/channel.hpp"
#include "rt/progress.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "tools/config.hpp"
#include "tools/hot_reload.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace asio = boost::asio;
namespace pb = velto_core::proto;

// Events queued for the worker at most, and the bytes of text (type, user name, detail) they
// carry together; more while it is busy are dropped with a warning. An event alone always goes
// in: a bound in messages alone would let a server queue hundreds of events of the largest
// size a message may have.
inline constexpr std::size_t session_event_queue_capacity = 256;
inline constexpr std::size_t session_event_queue_byte_limit = std::size_t{1} << 20;

// Announcements of session events on the local terminal: at most this many every few seconds;
// past them a server that sends thousands (of joins) gets one line saying how many were not
// shown.
inline constexpr std::uint32_t announcements_at_once = 10;

// Whether the event is a sandbox approval.
bool is_sandbox_approval(const pb::SessionEvent& event);

// What the worker needs of the controller, copied out of it.
struct SessionEventContext {
  rt::Executor executor;                // where install and uninstall tasks run
  rt::Sender<pb::ClientUpdate> output;  // the controller's outgoing channel
  rt::Semaphore* install_permits = nullptr;
  ToolJobs jobs;
  tools::DetectTools detect;  // for the hot reload
  std::ostream* console = nullptr;
  std::shared_ptr<ApprovalOrder> approvals;
  // Reaches the count of events handled, approvals or not.
  rt::Progress handled;
  // The session's sandbox workspace: a shell may have planted links below it.
  std::optional<std::filesystem::path> workspace;
  // Shared by the copies.
  std::shared_ptr<log::RepeatGate> announcements =
      std::make_shared<log::RepeatGate>(log::RepeatGate::default_interval, announcements_at_once);
};

// The settings one "tool_config" payload gives, by tool id and setting name; "enabled" is
// already a boolean.
using ToolSettingsPayload = std::map<std::string, std::map<std::string, nlohmann::json>>;

// Decodes a "tool_config" detail: strict base64 of UTF-8 JSON, nested within the JSON depth
// guard, an object of objects. Tools outside the catalog and settings a viewer may not store
// (tools::valid_remote_setting) are left out with a warning. Throws velto::Error "base64
// decode failed: ...", "invalid UTF-8" or "failed to parse JSON: ..." for the whole payload.
ToolSettingsPayload parse_tool_settings_payload(std::string_view detail);

// Applies the payload to `config`: a missing entry is created enabled; named settings replace
// or add; nothing else changes.
void apply_tool_settings(tools::ToolConfig& config, const ToolSettingsPayload& payload);

// Why a viewer's sandbox approval of `path` is refused on its text alone, or nothing when it
// may go on: only an absolute path in normal form (no ".", "..", empty component or trailing
// "/" but for "/" itself) of at most PATH_MAX bytes, without control characters. Which places
// may be approved at all is sandbox::never_allowed's to say.
std::optional<std::string> approval_path_problem(std::string_view path);

// Adds a viewer's approval of `path` to the allow-list: refused (the reason returned) when its
// text is refused, when it lies below the workspace or a read-write entry and passes through a
// symbolic link there (one a sandboxed shell could have planted), when it is never allowed
// (sandbox/never_allowed.hpp), or when the list cannot be read or saved; else stored with its
// links resolved (sandbox::stored_form), which is returned. Blocking file work.
struct ApprovalOutcome {
  std::optional<std::filesystem::path> stored;
  std::optional<std::string> refused;
};
ApprovalOutcome add_approval(const std::string& path, bool writable,
                             const std::optional<std::filesystem::path>& workspace);

// The line announcing `event` on the local terminal (with its final line feed); for
// "tool_config" and the approvals the line of success. User names, details and event types
// are escaped.
std::string event_line(const pb::SessionEvent& event);

// Handles one event on the worker: announces it, records it, acts on it. File work and the
// hot reload run on the blocking pool. Never throws.
asio::awaitable<void> handle_one_event(const SessionEventContext& context, pb::SessionEvent event);

// Handles the events of `events` in order until every sender is gone, then says how many
// announcements were left out since the last one shown.
asio::awaitable<void> session_event_worker(SessionEventContext context,
                                           rt::Receiver<pb::SessionEvent> events);

// The session's events on their way to their one worker, which starts with the first event and
// ends once the queue is gone. Only the dispatch queues.
class SessionEventQueue {
 public:
  // The worker will run at `place`, with the session's sandbox `workspace`, and count the
  // sandbox approvals in `approvals`, which sandboxed shells wait for.
  SessionEventQueue(TaskPlace place, std::optional<std::filesystem::path> workspace,
                    std::shared_ptr<ApprovalOrder> approvals);

  // Queues `event` without waiting; a full queue drops it with a warning (the first, then one
  // with the count every few seconds). The first event starts the worker.
  void push(pb::SessionEvent event);
  // Every event queued, and how many of them the worker has handled, in the same order: what
  // waits for the events before it waits for handled() to reach queued().
  std::uint64_t queued() const { return queued_; }
  rt::Progress handled() const { return handled_; }

  // The tool manager's blocking work for viewers' requests, and the detection of a hot reload
  // (the real ones unless set; tests hold them at will before the first event).
  ToolJobs tool_jobs = default_tool_jobs();
  tools::DetectTools detect_tools;

 private:
  TaskPlace place_;
  std::optional<std::filesystem::path> workspace_;
  std::shared_ptr<ApprovalOrder> approvals_;
  std::optional<rt::Sender<pb::SessionEvent>> events_;
  std::uint64_t queued_ = 0;  // counted by the dispatch alone
  rt::Progress handled_;      // shares its count with the worker's copy
  // Events dropped for a full queue: warned about once, then summed up every few seconds.
  std::shared_ptr<log::RepeatGate> dropped_ = std::make_shared<log::RepeatGate>();
};

}  // namespace velto::controller

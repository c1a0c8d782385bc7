/*
 * Turns each server SessionEvent into local effects, one event at a time, on a single worker
 * coroutine. SessionEventQueue::push creates a bounded channel and spawns session_event_worker on
 * the first event, then try_sends each event, counting queued events and approvals. The worker
 * waits for each event, runs handle_one_event, and advances the handled progress (and the
 * approvals' progress) so that waiters can compare it with the queued counts. handle_one_event
 * dispatches by type: tool_config parses, writes and hot-reloads settings on the blocking pool;
 * installs and uninstalls spawn detached tasks; approvals check and store a path through
 * add_approval; every other event is only recorded and announced. Ordinary announcements pass
 * through a shared RepeatGate, so a flood collapses into one line with a count.
 */
#include "controller/session_events.hpp"

#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iostream>

#include "controller/detail/logger.hpp"
#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "rt/race.hpp"
#include "sandbox/allow_list.hpp"
#include "sandbox/apply.hpp"
#include "sandbox/never_allowed.hpp"
#include "shell/hooks_dir.hpp"
#include "shell/runtime_dir.hpp"
#include "tools/catalog.hpp"
#include "tools/detect.hpp"
#include "tools/setting_values.hpp"
#include "util/base64.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "velto_core/utf8.hpp"

namespace velto::controller {

namespace {

std::string session_tag() { return console::paint("36", "[session]"); }

// Install, uninstall and their announcement all use the detail with Unicode whitespace trimmed
// from both ends, so they name the same id.
std::string tool_id_of(const pb::SessionEvent& event) {
  return std::string(velto_core::trim_unicode_space(event.detail()));
}

void print_left_out(const SessionEventContext& context, std::uint64_t count) {
  // Nothing was held back, so no summary line is printed.
  if (count == 0) return;
  *context.console << fmt::format("  {} {} more session events were not shown.\n", session_tag(),
                                  count)
                   << std::flush;
}

// Announces an event, unless too many came at once (see announcements_at_once).
void print(const SessionEventContext& context, std::string_view line) {
  // An empty result holds this announcement back. A value n shows it, after a line counting the
  // n-1 that went unshown before it; for example, 4 prints "3 more ... were not shown" and then
  // this line.
  const auto shown = context.announcements->occurred();
  if (!shown) return;
  print_left_out(context, *shown - 1);
  *context.console << line << std::flush;
}

// Announces what a viewer made the sandbox allow, or tried to: never held back with the
// ordinary events, however many came before it.
void print_always(const SessionEventContext& context, std::string_view line) {
  *context.console << line << std::flush;
}

// ---- tool_config ------------------------------------------------------------------------

asio::awaitable<void> tool_config(const SessionEventContext& context,
                                  const pb::SessionEvent& event) {
  const std::string user = console::escape_remote(event.user_name());
  diagnostic::dlog("info", "tools", user + " updated tool config");
  log::debug(logger(), "received tool_config event",
             {{"user", user}, {"detail_len", event.detail().size()}});
  // Any decode or validation error refuses the whole payload: nothing is written and nothing is
  // announced.
  ToolSettingsPayload payload;
  try {
    payload = parse_tool_settings_payload(event.detail());
  } catch (const std::exception& e) {
    log::warn(logger(), "tool_config refused",
              {{"user", user}, {"error", console::escape_remote(e.what())}});
    co_return;
  }
  try {
    // The lambda owns a copy of the payload for the blocking thread. update_tool_config is given
    // an editor that applies the payload to the config it loaded.
    auto write = [payload] {
      tools::update_tool_config(
          [&](tools::ToolConfig& config) { apply_tool_settings(config, payload); });
    };
    co_await rt::run_blocking(std::move(write));
  } catch (const std::exception& e) {
    log::warn(logger(), "failed to write tool config", {{"error", e}});
    co_return;
  }
  // Announced only once the write succeeded; a later hot-reload failure is only logged and does
  // not take the line back.
  print(context, event_line(event));
  auto reload = [detect = context.detect] { return shell::hot_reload_registered(detect); };
  std::vector<shell::HooksReload> results;
  try {
    results = co_await rt::run_blocking(std::move(reload));
  } catch (const std::exception& e) {
    log::warn(logger(), "hot-reload failed", {{"error", e}});
    co_return;
  }
  // Each hooks directory reports either a generation or an error, and one failing directory does
  // not stop the others being logged.
  for (const auto& result : results) {
    if (result.gen) {
      log::debug(logger(), "hot-reloaded tool config", {{"dir", result.dir}, {"gen", *result.gen}});
    } else {
      log::warn(logger(), "hot-reload failed", {{"dir", result.dir}, {"error", result.error}});
    }
  }
}

// ---- sandbox approvals -------------------------------------------------------------------

asio::awaitable<void> sandbox_approval(const SessionEventContext& context,
                                       const pb::SessionEvent& event, bool writable) {
  const std::string user = console::escape_remote(event.user_name());
  const std::string path = console::escape_remote(event.detail());
  const std::string_view access = writable ? "rw" : "ro";
  ApprovalOutcome outcome;
  try {
    // The raw, unescaped detail is what gets checked and stored; the escaped copy above is only
    // for display.
    auto add = [raw = event.detail(), writable, workspace = context.workspace] {
      return add_approval(raw, writable, workspace);
    };
    outcome = co_await rt::run_blocking(std::move(add));
  } catch (const std::exception& e) {
    // A thrown error is folded into the same refused outcome as a reported refusal, so both are
    // logged, recorded and printed alike.
    outcome.refused = error_chain(e);
  }
  // No reason and no stored path still counts as a failure, reported as "not stored".
  if (outcome.refused || !outcome.stored) {
    const std::string why = console::escape_remote(outcome.refused.value_or("not stored"));
    log::warn(logger(), "sandbox approval not added", {{"path", path}, {"error", why}});
    diagnostic::dlog(
        "warn", "sandbox",
        fmt::format("{} approval of {} access to {} failed: {}", user, access, path, why));
    print_always(context,
                 fmt::format("  {} {} approved {} access to {}, but it was not added: {}\n",
                             console::paint("31", "[sandbox]"), user, access, path, why));
    co_return;
  }
  // The success line shows the path as it was stored (sandbox::stored_form, links resolved), not
  // as the viewer sent it.
  pb::SessionEvent stored = event;
  stored.set_detail(outcome.stored->string());
  diagnostic::dlog("info", "sandbox",
                   fmt::format("{} approved {} access to {}", user, access,
                               console::escape_remote(stored.detail())));
  print_always(context, event_line(stored));
}

// ---- the other events ----------------------------------------------------------------------

void start_install(const SessionEventContext& context, const pb::SessionEvent& event) {
  const std::string id = tool_id_of(event);
  const std::string user = console::escape_remote(event.user_name());
  diagnostic::dlog("info", "tools",
                   fmt::format("{} requested install of '{}'", user, console::escape_remote(id)));
  print(context, event_line(event));
  log::debug(logger(), "queuing tool install",
             {{"tool_id", console::escape_remote(id)},
              {"user", user},
              {"available_permits", context.install_permits->available()}});
  // Detached, so this returns before the install runs and the next event can be handled meanwhile;
  // the permit count logged is the one at queueing time.
  asio::co_spawn(context.executor,
                 install_task(id, *context.install_permits, context.output, context.jobs),
                 asio::detached);
}

void start_uninstall(const SessionEventContext& context, const pb::SessionEvent& event) {
  const std::string id = tool_id_of(event);
  const std::string user = console::escape_remote(event.user_name());
  diagnostic::dlog("info", "tools",
                   fmt::format("{} requested uninstall of '{}'", user, console::escape_remote(id)));
  print(context, event_line(event));
  log::debug(logger(), "starting tool uninstall",
             {{"tool_id", console::escape_remote(id)}, {"user", user}});
  // Unlike installs, uninstalls are given no permits.
  asio::co_spawn(context.executor, uninstall_task(id, context.output, context.jobs),
                 asio::detached);
}

}  // namespace

ToolSettingsPayload parse_tool_settings_payload(std::string_view detail) {
  std::string text;
  try {
    // A base64 error is rethrown with a prefix saying which stage failed.
    text = util::base64_decode(detail);
  } catch (const std::exception& e) {
    throw Error(fmt::format("base64 decode failed: {}", e.what()));
  }
  // The bytes are checked as UTF-8 before JSON parsing; this is also what makes the escaped debug
  // dump of the text below meaningful.
  if (!velto_core::is_valid_utf8(text)) throw Error("invalid UTF-8");
  log::debug(logger(), "tool_config decoded payload", {{"json", console::escape_remote(text)}});
  const nlohmann::json doc = util::parse_json_or_discard(text);
  if (doc.is_discarded()) throw Error("failed to parse JSON: not JSON, or nested too deep");
  if (!doc.is_object()) throw Error("failed to parse JSON: not an object");
  // A first pass checks every entry, so a single non-object entry refuses the whole payload before
  // anything is gathered.
  for (const auto& [id, settings] : doc.items()) {
    if (!settings.is_object()) {
      throw Error(fmt::format("failed to parse JSON: the settings of {} are not an object",
                              console::escape_remote(id)));
    }
  }
  ToolSettingsPayload payload;
  for (const auto& [id, settings] : doc.items()) {
    if (tools::find_tool(id) == nullptr) {
      log::warn(logger(), "tool_config names a tool outside the catalog, ignored",
                {{"tool_id", console::escape_remote(id)}});
      continue;
    }
    auto& entry = payload[id];
    for (const auto& [key, value] : settings.items()) {
      // Any non-boolean "enabled" becomes true: {"enabled": "no"} enables the tool. This is why
      // apply_tool_settings can read every "enabled" as a bool.
      if (key == "enabled") {
        entry[key] = value.is_boolean() ? value.get<bool>() : true;
      } else if (tools::valid_remote_setting(key, value)) {
        entry[key] = value;
      } else {
        // The dump uses error_handler_t::replace so that logging a refused value cannot itself
        // throw.
        log::warn(logger(), "tool_config setting refused",
                  {{"tool_id", id},
                   {"key", console::escape_remote(key)},
                   {"value", console::escape_remote(value.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace))}});
      }
    }
  }
  return payload;
}

void apply_tool_settings(tools::ToolConfig& config, const ToolSettingsPayload& payload) {
  for (const auto& [id, settings] : payload) {
    log::debug(logger(), "applying tool config", {{"tool_id", id}});
    // operator[] creates the entry when the tool had none; only the keys present in the payload
    // are touched.
    auto& entry = config.tools[id];  // a new entry is enabled with no settings
    for (const auto& [key, value] : settings) {
      if (key == "enabled") {
        entry.enabled = value.get<bool>();
      } else {
        entry.settings[key] = value;
      }
    }
  }
}

bool is_sandbox_approval(const pb::SessionEvent& event) {
  return event.event_type() == "sandbox_approve_ro" || event.event_type() == "sandbox_approve_rw";
}

std::optional<std::string> approval_path_problem(std::string_view path) {
  if (!path.starts_with('/')) return "not an absolute path";
  // PATH_MAX comes from limits.h; the size is counted in bytes.
  if (path.size() > PATH_MAX) return "the path is too long";
  if (!velto_core::is_valid_utf8(path) || console::holds_control(path)) {
    return "the path holds control characters or invalid UTF-8";
  }
  // Without this early return, "/" would yield an empty component at start 1 and be refused.
  if (path == "/") return std::nullopt;
  // Walks the components between slashes; with start <= size, a trailing slash ends in an empty
  // name. For "/a/", "a" passes, then start 3 equals the size and the empty name is refused. For
  // "/a", start 3 exceeds the size 2 and the loop ends.
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return "not a normalised path";
    start = end + 1;
  }
  return std::nullopt;
}

ApprovalOutcome add_approval(const std::string& path, bool writable,
                             const std::optional<std::filesystem::path>& workspace) {
  // Each refusal returns an empty stored path with the reason; later checks are skipped.
  if (auto problem = approval_path_problem(path)) return {{}, problem};
  sandbox::SandboxConfig config;
  try {
    // The list is loaded strictly, so an unreadable list refuses the approval instead of being
    // overwritten by the save below.
    config = sandbox::SandboxConfig::load_strict();
  } catch (const std::exception& e) {
    return {{}, error_chain(e)};
  }
  const std::filesystem::path given(path);
  // Checked only when the session has a workspace. The read-write entries are passed as further
  // places where a shell could have planted a link.
  if (workspace && sandbox::through_planted_link(given, *workspace, config.allowed_rw)) {
    return {{}, "it passes through a symbolic link a sandboxed shell could have planted"};
  }
  if (auto why = sandbox::never_allowed(
          given, writable, sandbox::protected_places(shell::velto_runtime_dir_if_any()))) {
    return {{}, why};
  }
  // The resolved stored form is what is added and returned, so the list and the announcement agree
  // on the path.
  std::filesystem::path stored = sandbox::stored_form(given);
  if (writable) {
    config.add_rw(stored);
  } else {
    config.add_ro(stored);
  }
  // save reports failure by returning a reason, not by throwing.
  if (auto failure = config.save()) return {{}, failure};
  return {std::move(stored), {}};
}

// Event types not named below fall through to a generic line. For approvals, the caller passes the
// event with its detail replaced by the stored path.
std::string event_line(const pb::SessionEvent& event) {
  const std::string_view type = event.event_type();
  const std::string user = console::escape_remote(event.user_name());
  const std::string detail = console::escape_remote(event.detail());
  const auto id = event.shell_id();
  if (type == "adopt_request") {
    return fmt::format("  {} {} requested to adopt shell #{}.\n", session_tag(), user, id);
  }
  if (type == "adopt_approve") {
    return fmt::format("  {} {} approved adoption of shell #{}.\n", session_tag(), user, id);
  }
  if (type == "adopt_deny") {
    return fmt::format("  {} {} denied adoption of shell #{}.\n", session_tag(), user, id);
  }
  if (type == "shell_create") {
    return fmt::format("  {} Shell #{} created by {} ({}).\n", session_tag(), id, user, detail);
  }
  if (type == "shell_close") {
    return fmt::format("  {} Shell #{} closed by {} ({}).\n", session_tag(), id, user, detail);
  }
  if (type == "user_connect") {
    return fmt::format("  {} {} ({}) joined.\n", console::paint("32", "[connect]"), user, detail);
  }
  if (type == "user_disconnect") {
    return fmt::format("  {} {} ({}) left.\n", console::paint("33", "[disconnect]"), user, detail);
  }
  if (type == "tool_config") {
    return fmt::format("  {} Tool config updated by {}.\n", session_tag(), user);
  }
  if (type == "tool_install" || type == "tool_uninstall") {
    return fmt::format("  {} {} requested {} of '{}'.\n", session_tag(), user,
                       type == "tool_install" ? "install" : "uninstall",
                       console::escape_remote(tool_id_of(event)));
  }
  if (is_sandbox_approval(event)) {
    return fmt::format("  {} {} approved {} access to {} (new shells and the file panel)\n",
                       console::paint("32", "[sandbox]"), user,
                       type == "sandbox_approve_rw" ? "rw" : "ro", detail);
  }
  return fmt::format("  {} Event '{}' on shell #{} by {}.\n", session_tag(),
                     console::escape_remote(type), id, user);
}

// tool_config and approvals are awaited, so the next event waits for their file work. Installs and
// uninstalls only spawn their tasks and return at once.
asio::awaitable<void> handle_one_event(const SessionEventContext& context, pb::SessionEvent event) {
  const std::string_view type = event.event_type();
  try {
    if (type == "tool_config") {
      co_await tool_config(context, event);
    } else if (type == "tool_install") {
      start_install(context, event);
    } else if (type == "tool_uninstall") {
      start_uninstall(context, event);
    } else if (is_sandbox_approval(event)) {
      co_await sandbox_approval(context, event, type == "sandbox_approve_rw");
    } else {
      // Only joins and leaves go to the diagnostic log; the other plain events are just announced.
      const std::string user = console::escape_remote(event.user_name());
      const std::string detail = console::escape_remote(event.detail());
      if (type == "user_connect") {
        diagnostic::dlog("info", "session", fmt::format("{} joined ({})", user, detail));
      } else if (type == "user_disconnect") {
        diagnostic::dlog("info", "session", fmt::format("{} left ({})", user, detail));
      }
      print(context, event_line(event));
    }
  } catch (const std::exception& e) {
    log::warn(logger(), "session event failed",
              {{"event", console::escape_remote(type)}, {"error", e}});
  }
}

namespace {
// Waits until an event is there (or the senders are gone), taking nothing; a cancelled wait
// throws, so that a race tells it from one that ended.
asio::awaitable<void> next_event(rt::Receiver<pb::SessionEvent>& events) {
  co_await events.wait_ready();
}
}  // namespace

asio::awaitable<void> session_event_worker(SessionEventContext context,
                                           rt::Receiver<pb::SessionEvent> events) {
  std::uint64_t approvals = 0;
  std::uint64_t handled = 0;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Events left out of a flood are counted in a line once the flood's interval is over, also
    // when no later event comes to carry the count.
    if (const auto due = context.announcements->summary_due()) {
      asio::steady_timer timer(ex, *due);
      auto next = next_event(events);
      auto summary = timer.async_wait(asio::use_awaitable);
      // A false result means the timer finished first. The held-back count is printed, and the
      // loop checks again for a later due time.
      if (!co_await rt::run_unless(std::move(next), std::move(summary))) {
        print_left_out(context, context.announcements->take_unreported());
        continue;
      }
    }
    // recv gives an empty result once every sender is gone, which ends the worker.
    auto event = co_await events.recv();
    if (!event) break;
    const bool approval = is_sandbox_approval(*event);
    co_await handle_one_event(context, std::move(*event));
    // The approvals' progress is reached only after that approval's handling has finished, whether
    // it was stored or refused.
    if (approval && context.approvals) context.approvals->handled.reach(++approvals);
    // handled counts every event in arrival order, matching the dispatch's queued count one for
    // one.
    context.handled.reach(++handled);
  }
  // Whatever announcements are still held back when the queue closes are counted before the worker
  // ends.
  print_left_out(context, context.announcements->take_unreported());
}

namespace {
// What a queued session event weighs: the text it carries.
std::size_t event_bytes(const pb::SessionEvent& event) {
  // The weight is the byte length of the three text fields, checked against
  // session_event_queue_byte_limit.
  return event.event_type().size() + event.user_name().size() + event.detail().size();
}
}  // namespace

SessionEventQueue::SessionEventQueue(TaskPlace place,
                                     std::optional<std::filesystem::path> workspace,
                                     std::shared_ptr<ApprovalOrder> approvals)
    : place_(std::move(place)),
      workspace_(std::move(workspace)),
      approvals_(std::move(approvals)) {}

void SessionEventQueue::push(pb::SessionEvent event) {
  // Lazy start: the context copies the tool jobs and detection set at this moment, so later
  // changes to them do not reach the worker.
  if (!events_) {
    auto [tx, rx] = rt::make_channel<pb::SessionEvent>(
        session_event_queue_capacity, {session_event_queue_byte_limit, &event_bytes});
    SessionEventContext context{
        .executor = place_.executor,
        .output = place_.output,
        .install_permits = &install_semaphore(),
        .jobs = tool_jobs,
        .detect = detect_tools ? detect_tools : tools::DetectTools(tools::detect_tools),
        .console = &std::cerr,
        .approvals = approvals_,
        .handled = handled_,
        .workspace = workspace_,
    };
    asio::co_spawn(place_.executor, session_event_worker(std::move(context), std::move(rx)),
                   asio::detached);
    events_ = std::move(tx);
  }
  const bool approval = is_sandbox_approval(event);
  // A refused send drops the event without counting it, so queued() counts only events the worker
  // will handle.
  if (events_->try_send(std::move(event)) != rt::TrySend::ok) {
    // The gate decides whether this drop is logged, passing how many times it has happened.
    if (auto times = dropped_->occurred()) {
      log::warn(logger(), "session event queue full, dropping event",
                {{"capacity", session_event_queue_capacity}, {"times", *times}});
    }
    return;
  }
  ++queued_;
  // Counted only once the event is actually in the queue, in step with the worker's approvals
  // progress.
  if (approval) ++approvals_->queued;
}

}  // namespace velto::controller

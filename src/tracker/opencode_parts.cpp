/*
 * Turns OpenCode part JSON into tracker events, and detects reverts by comparing each session's
 * message list with the snapshot kept from the previous call. part_to_events dispatches on the
 * part's "type": text and reasoning become message or thinking events, a tool becomes a call plus
 * possibly a result and an interrupt, and step-finish gives token usage and turn end. A
 * PartContext stamps every event of one part with the same session, directory, time and parent.
 * part_settled tells whether a tool part can still change. diff_message_snapshots needs the same
 * snapshot map on every call: it compares against it, emits reverts, and then replaces each read
 * session's entry.
 */
#include "tracker/opencode_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "log/logging.hpp"
#include "tracker/detail/json_fields.hpp"
#include "tracker/detail/logger.hpp"
#include "tracker/detail/text_parts.hpp"
#include "util/sqlite.hpp"

namespace velto::tracker::opencode {

namespace {}  // namespace

using nlohmann::json;
using types::TrackerEvent;

namespace {

// These are the limits handed to types::truncate_text for message text and completed tool output.
constexpr std::size_t message_text_max = 20000;
constexpr std::size_t tool_output_max = 10000;

// Every matching session's messages, oldest first. The role is read only from well-formed
// JSON, so one malformed message cannot end the read. A directory matches when it equals the
// filter, lies below it, or lies above it; LIKE wildcards in either side are escaped.
constexpr const char* snapshot_query_filtered =
    R"(SELECT m.id, m.session_id, s.directory, CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.role') END FROM message m JOIN session s ON m.session_id = s.id WHERE s.directory = ?1 OR s.directory LIKE ?2 ESCAPE '\' OR ?1 LIKE replace(replace(replace(s.directory, '\', '\\'), '%', '\%'), '_', '\_') || '/%' ESCAPE '\' ORDER BY m.time_created ASC)";
constexpr const char* snapshot_query_all =
    R"(SELECT m.id, m.session_id, s.directory, CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.role') END FROM message m JOIN session s ON m.session_id = s.id ORDER BY m.time_created ASC)";

// A token count as written; anything but a non-negative integer counts as 0.
std::uint64_t count_field(const json& obj, const char* key) {
  // A missing key, -3, 2.5 or a string all give 0.
  return unsigned_field(obj, key).value_or(0);
}

// Holds references to the caller's strings and output vector, so it must not outlive the
// part_to_events call that builds it.
struct PartContext {
  const std::string& session_id;
  const std::string& directory;
  std::int64_t t;
  const std::optional<std::string>& parent;
  std::vector<TrackerEvent>& out;

  void emit(const char* event_type, const json& data) const {
    out.push_back(make_event(session_id, directory, t, event_type, data, parent));
  }
};

// The tool_call is emitted first, even for a pending tool. The poller drops the front event of a
// part it already reported only when that event is a tool_call, so it must stay first.
void tool_events(const json& part, const PartContext& ctx) {
  const std::string* tool = string_field(part, "tool");
  const std::string name = tool ? *tool : "unknown";
  const std::string* call = string_field(part, "callID");
  const std::string call_id = call ? *call : "";
  const json* state = field(part, "state");
  const json* input = state ? field(*state, "input") : nullptr;
  ctx.emit("tool_call", {{"type", "tool_call"},
                         {"tool_name", name},
                         {"call_id", call_id},
                         {"tool_input", input ? *input : json(nullptr)}});

  const std::string* status = state ? string_field(*state, "status") : nullptr;
  if (!status) return;
  if (*status == "completed") {
    const std::string* output = string_field(*state, "output");
    // A completed tool with no text output, or an empty one, adds no result event.
    if (!output || output->empty()) return;
    ctx.emit("tool_result", {{"type", "tool_result"},
                             {"call_id", call_id},
                             {"output", types::truncate_text(*output, tool_output_max)},
                             {"is_error", false}});
  } else if (*status == "error") {
    const std::string* error = string_field(*state, "error");
    const std::string text = error ? *error : "Error";
    ctx.emit("tool_result",
             {{"type", "tool_result"}, {"call_id", call_id}, {"output", text}, {"is_error", true}});
    // Any error text containing "aborted" also reports an interrupt, after the result.
    if (text.find("aborted") != std::string::npos) {
      ctx.emit("interrupt",
               {{"type", "interrupt"}, {"reason", "tool_aborted"}, {"tool_name", name}});
    }
  }
}

void step_finish_events(const json& part, const PartContext& ctx) {
  // Usage is reported only when tokens is present and not null. Counts that are absent or invalid
  // become 0, and a non-numeric cost becomes 0.0.
  if (const json* tokens = field(part, "tokens")) {
    const json* cache = field(*tokens, "cache");
    const json* cost = field(part, "cost");
    ctx.emit("token_usage", {{"type", "token_usage"},
                             {"input", count_field(*tokens, "input")},
                             {"output", count_field(*tokens, "output")},
                             {"cached", cache ? count_field(*cache, "read") : 0},
                             {"cost", cost && cost->is_number() ? cost->get<double>() : 0.0}});
  }
  const std::string* reason = string_field(part, "reason");
  // Any other reason ends no turn.
  if (reason && *reason == "stop") ctx.emit("turn_complete", {{"type", "turn_complete"}});
}

struct SessionMessages {
  std::string session_id;
  std::string directory;  // of the session's first row
  std::vector<MessageSnapshotEntry> entries;
};

// The current message lists in the order their sessions first appear; none when the query
// cannot run to its end.
std::optional<std::vector<SessionMessages>> read_message_lists(
    sqlite::Db& db, const std::optional<std::string>& cwd_filter) {
  std::vector<SessionMessages> sessions;
  try {
    sqlite::Statement stmt = db.prepare(cwd_filter ? snapshot_query_filtered : snapshot_query_all);
    if (cwd_filter) {
      stmt.bind(1, std::string_view(*cwd_filter));
      stmt.bind(2, std::string_view(below_pattern(*cwd_filter)));
    }
    std::unordered_map<std::string, std::size_t> index;
    // Rows come in message creation order across all sessions. index maps a session id to its slot
    // in sessions, so each session's list keeps that order, and sessions keep the order of their
    // first row.
    while (stmt.step()) {
      auto id = stmt.read_text(0);
      auto session_id = stmt.read_text(1);
      auto directory = stmt.read_text(2);
      // A skipped row is absent from the snapshot, so if it was present before, compare_lists
      // counts it as removed.
      if (!id || !session_id || !directory) continue;
      // A role of another type is no user's; skipping the row would make it look removed.
      const auto role = stmt.read_text(3);
      const auto [it, inserted] = index.try_emplace(*session_id, sessions.size());
      if (inserted) sessions.push_back({*session_id, std::move(*directory), {}});
      // A message counts as a user message only when its role column is text equal to "user". NULL
      // from invalid JSON or a missing role counts as not a user.
      sessions[it->second].entries.push_back({std::move(*id), role && *role == "user"});
    }
  } catch (const sqlite::Error&) {
    // A failed prepare or step discards the partial lists, so the old snapshots stay and a cut-off
    // tail is never mistaken for removed messages.
    return std::nullopt;
  }
  return sessions;
}

std::size_t count_users(std::vector<MessageSnapshotEntry>::const_iterator first,
                        std::vector<MessageSnapshotEntry>::const_iterator last) {
  return static_cast<std::size_t>(
      std::count_if(first, last, [](const MessageSnapshotEntry& e) { return e.is_user; }));
}

// fn is applied to each item and sep goes between results; a separator is added only once out is
// non-empty, so leading empty results add none.
template <class Range, class Fn>
std::string join(const Range& items, std::string_view sep, Fn&& fn) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += fn(item);
  }
  return out;
}

// The ids of `from` missing in `in`, in the order of `from`.
std::vector<std::string> missing_ids(const std::vector<MessageSnapshotEntry>& from,
                                     const std::unordered_set<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : from) {
    if (!in.contains(e.id)) out.push_back(e.id);
  }
  return out;
}

std::unordered_set<std::string> id_set(const std::vector<MessageSnapshotEntry>& entries) {
  std::unordered_set<std::string> out;
  for (const auto& e : entries) out.insert(e.id);
  return out;
}

// Only messages missing from prev can produce a revert. Messages that were only added, as in a
// normal new turn, are logged and give nullopt.
std::optional<TrackerEvent> compare_lists(const SessionMessages& current,
                                          const std::vector<MessageSnapshotEntry>& prev) {
  const auto& curr = current.entries;
  const std::string_view sid8 = first_chars(current.session_id, 8);
  if (prev.size() != curr.size()) {
    log::info(logger(), "opencode: msg count changed",
              {{"session", sid8}, {"prev", prev.size()}, {"cur", curr.size()}});
  }
  const auto curr_ids = id_set(curr);
  const auto removed = missing_ids(prev, curr_ids);
  const auto added = missing_ids(curr, id_set(prev));
  if (!removed.empty() || !added.empty()) {
    const auto short_ids = [](const std::string& id) { return short_id(id); };
    log::info(logger(), "opencode: message ids changed",
              {{"session", sid8},
               {"removed", join(removed, ",", short_ids)},
               {"added", join(added, ",", short_ids)}});
    log::debug(logger(), "opencode: previous messages",
               {{"session", sid8}, {"prev", join(prev, " ", compact_label)}});
    log::debug(logger(), "opencode: current messages",
               {{"session", sid8}, {"curr", join(curr, " ", compact_label)}});
  }

  // The revert starts at the first message of prev that is now gone. Everything after it in prev
  // is treated as removed, even messages still present.
  const auto first_removed =
      std::find_if(prev.begin(), prev.end(),
                   [&](const MessageSnapshotEntry& e) { return !curr_ids.contains(e.id); });
  if (first_removed == prev.end()) return std::nullopt;
  const auto pos = static_cast<std::size_t>(first_removed - prev.begin());
  const std::size_t user_turns = count_users(first_removed, prev.end());
  // Each removed user turn counts as two messages, whatever the region really held. For prev u1 a1
  // u2 a2 a3 with u2 gone: pos 2, user_turns 1, messages_removed 2, raw_removed 3.
  const std::size_t messages_removed = 2 * user_turns;
  log::info(logger(), "opencode: REVERT",
            {{"session", sid8},
             {"first_removed_pos", pos},
             {"user_turns", user_turns},
             {"raw_removed", prev.size() - pos},
             {"messages_removed", messages_removed},
             {"prev", prev.size()},
             {"cur", curr.size()}});
  const std::vector<MessageSnapshotEntry> region(first_removed, prev.end());
  log::info(logger(), "opencode: removed region",
            {{"session", sid8}, {"removed_region", join(region, ", ", turn_label)}});
  // The timestamp is the current time here. poll_db later replaces it with one millisecond before
  // that session's earliest part update read in the same poll, when there is one.
  return TrackerEvent{
      types::now_iso8601(),
      "opencode",
      current.session_id,
      "revert",
      types::json_text({{"type", "revert"}, {"messages_removed", messages_removed}}),
      current.directory,
      std::nullopt};
}

}  // namespace

TrackerEvent make_event(const std::string& session_id, const std::string& directory, std::int64_t t,
                        const char* event_type, const json& data,
                        std::optional<std::string> parent) {
  // t is milliseconds and is converted to ISO 8601. Every event carries the fixed string
  // "opencode" and the data serialized as JSON text.
  return TrackerEvent{types::iso8601_from_millis(t), "opencode", session_id,       event_type,
                      types::json_text(data),        directory,  std::move(parent)};
}

std::vector<TrackerEvent> part_to_events(const json& part, std::string_view role,
                                         const std::string& session_id,
                                         const std::string& directory, std::int64_t t,
                                         const std::optional<std::string>& parent) {
  std::vector<TrackerEvent> out;
  const PartContext ctx{session_id, directory, t, parent, out};
  const std::string* type = string_field(part, "type");
  // A part whose type is missing or not text yields no events. So does any type other than text,
  // reasoning, tool and step-finish.
  if (!type) return out;
  if (*type == "text" || *type == "reasoning") {
    const std::string* text = string_field(part, "text");
    if (!text || text->empty()) return out;
    // Reasoning is thinking whatever the role. Text is a user message only when role is "user", so
    // "unknown" counts as assistant.
    const char* event_type =
        *type == "reasoning" ? "thinking" : (role == "user" ? "user_message" : "assistant_message");
    ctx.emit(event_type,
             {{"type", event_type}, {"text", types::truncate_text(*text, message_text_max)}});
  } else if (*type == "tool") {
    tool_events(part, ctx);
  } else if (*type == "step-finish") {
    step_finish_events(part, ctx);
  }
  return out;
}

bool part_settled(const json& part) {
  const std::string* type = string_field(part, "type");
  // Every non-tool part is settled. A tool is settled only when completed or errored, so a missing
  // state or status keeps it open, and the poller examines its later updates again.
  if (!type || *type != "tool") return true;
  const json* state = field(part, "state");
  const std::string* status = state ? string_field(*state, "status") : nullptr;
  return status && (*status == "completed" || *status == "error");
}

std::vector<TrackerEvent> diff_message_snapshots(sqlite::Db& db,
                                                 const std::optional<std::string>& cwd_filter,
                                                 MessageSnapshots& message_snapshots) {
  std::vector<TrackerEvent> reverts;
  auto current = read_message_lists(db, cwd_filter);
  if (!current) return reverts;
  for (auto& session : *current) {
    const auto prev = message_snapshots.find(session.session_id);
    // A session seen for the first time is only logged: with nothing to compare, it cannot be a
    // revert.
    if (prev == message_snapshots.end()) {
      const std::size_t users = count_users(session.entries.begin(), session.entries.end());
      log::info(logger(), "opencode: initial snapshot",
                {{"session", first_chars(session.session_id, 8)},
                 {"msgs", session.entries.size()},
                 {"user", users},
                 {"asst", session.entries.size() - users}});
    } else if (auto revert = compare_lists(session, prev->second)) {
      reverts.push_back(std::move(*revert));
    }
    // The snapshot is replaced even after a revert, so one removal is reported once. Sessions
    // absent from this read keep their old snapshot.
    message_snapshots[session.session_id] = std::move(session.entries);
  }
  return reverts;
}

// Escapes backslash, % and _ with a backslash for LIKE ... ESCAPE '\', then appends "/%". For
// example, "a_b" becomes "a\_b/%", which matches paths below a_b but not a_b itself, and not
// axb/c.
std::string below_pattern(std::string_view dir) {
  std::string out;
  out.reserve(dir.size() + 2);
  for (const char c : dir) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += "/%";
  return out;
}

// These labels are used only in logs: short_id keeps 6 characters, turn_label gives USER(...) or
// ASST(...) with 8, and compact_label gives u: or a: with 6.
std::string short_id(std::string_view id) { return std::string(first_chars(id, 6)); }

std::string turn_label(const MessageSnapshotEntry& entry) {
  return fmt::format("{}({})", entry.is_user ? "USER" : "ASST", first_chars(entry.id, 8));
}

std::string compact_label(const MessageSnapshotEntry& entry) {
  return fmt::format("{}:{}", entry.is_user ? "u" : "a", first_chars(entry.id, 6));
}

}  // namespace velto::tracker::opencode

#include "tracker/opencode.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "log/logging.hpp"
#include "tracker/detail/json_fields.hpp"
#include "tracker/detail/logger.hpp"
#include "tracker/detail/text_parts.hpp"
#include "util/json_depth.hpp"
#include "util/sqlite.hpp"

namespace velto::tracker::opencode {

namespace {}  // namespace

using nlohmann::json;
using types::TrackerEvent;

namespace {

constexpr auto busy_timeout = std::chrono::milliseconds(5000);

// The database can be written by others than OpenCode (a sandboxed shell, with the OpenCode
// bridge on), so its content must not decide how long a poll runs or how much it holds. All
// statements of one poll end by the deadline; no text or blob is read that is longer than the
// longest transcript line the tracker keeps (8 MiB, line_cap); and a poll takes at most
// rows_per_poll rows, far more than change between two polls.
constexpr auto poll_deadline = std::chrono::seconds(5);
constexpr int value_max_bytes = 8 << 20;

// Tables only: a view (one over an endless recursive query, for one) or a virtual table in
// the place of one of them would compute its rows, however many, on every poll.
constexpr const char* non_table_query =
    "SELECT name, type FROM pragma_table_list WHERE lower(name) IN ('part', 'message', "
    "'session') AND type <> 'table'";

// The parts updated at or after ?1, oldest first, that come after the read position (?2 is 1
// when there is one, ?3 and ?4 its creation time and id), at most ?5 of them. Only keys are
// read here, and each row is then read on its own: a row that cannot be read (a value over
// the length limit, a directory too long to match) fails alone and is passed over, where in
// one query it would end the read at the same place on every poll. A row whose id is not text
// (it cannot be read) or whose creation time is not a whole number (no place to go on from)
// is not listed.
constexpr const char* part_keys_query =
    R"(SELECT p.time_created, p.id FROM part p WHERE p.time_updated >= ?1 AND typeof(p.id) = 'text' AND typeof(p.time_created) IN ('integer', 'null') AND (?2 = 0 OR (?3 IS NULL AND (p.time_created IS NOT NULL OR p.id > ?4)) OR p.time_created > ?3 OR (p.time_created = ?3 AND p.id > ?4)) ORDER BY p.time_created ASC, p.id ASC LIMIT ?5)";

// One part by id (?1). With a filter, ?2 is the filter and ?3 its escaped "below" pattern;
// the directory above the filter is escaped in SQL, so no LIKE wildcard on either side
// matches more than itself.
constexpr const char* part_query_filtered =
    R"(SELECT p.id, p.session_id, p.message_id, p.time_updated, p.data, m.data as msg_data, s.directory, s.parent_id, s.title FROM part p JOIN message m ON p.message_id = m.id JOIN session s ON p.session_id = s.id WHERE p.id = ?1 AND (s.directory = ?2 OR s.directory LIKE ?3 ESCAPE '\' OR ?2 LIKE replace(replace(replace(s.directory, '\', '\\'), '%', '\%'), '_', '\_') || '/%' ESCAPE '\'))";
constexpr const char* part_query_all =
    R"(SELECT p.id, p.session_id, p.message_id, p.time_updated, p.data, m.data as msg_data, s.directory, s.parent_id, s.title FROM part p JOIN message m ON p.message_id = m.id JOIN session s ON p.session_id = s.id WHERE p.id = ?1)";

constexpr const char* parent_query =
    "SELECT id, parent_id FROM session WHERE parent_id IS NOT NULL";
constexpr const char* fork_query =
    "SELECT id, title, directory FROM session WHERE title LIKE '% (fork #%)'";
constexpr const char* non_fork_query =
    "SELECT id, title, directory FROM session WHERE title NOT LIKE '% (fork #%)'";
constexpr std::string_view fork_marker = " (fork #";

using ParentMap = std::unordered_map<std::string, std::string>;

struct PartRow {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::int64_t t = 0;
  std::string part;
  std::string message;
  std::string directory;
  std::optional<std::string> parent_id;
  std::optional<std::string> title;
};

// Text or NULL; anything else makes the row unreadable.
bool read_nullable_text(const sqlite::Statement& stmt, int column,
                        std::optional<std::string>& out) {
  if (stmt.column_type(column) == sqlite::ColumnType::null) return true;
  out = stmt.read_text(column);
  return out.has_value();
}

std::optional<PartRow> read_part_row(const sqlite::Statement& stmt) {
  auto id = stmt.read_text(0);
  auto session_id = stmt.read_text(1);
  auto message_id = stmt.read_text(2);
  const auto t = stmt.read_int64(3);
  auto part = stmt.read_text(4);
  auto message = stmt.read_text(5);
  auto directory = stmt.read_text(6);
  if (!id || !session_id || !message_id || !t || !part || !message || !directory) {
    return std::nullopt;
  }
  PartRow row{std::move(*id),   std::move(*session_id), std::move(*message_id), *t,
              std::move(*part), std::move(*message),    std::move(*directory),  std::nullopt,
              std::nullopt};
  if (!read_nullable_text(stmt, 7, row.parent_id) || !read_nullable_text(stmt, 8, row.title)) {
    return std::nullopt;
  }
  return row;
}

// Rows that stop with a failing step count as far as they were read; the relations are a
// best effort.
void read_parent_ids(sqlite::Db& db, ParentMap& child_parents) {
  try {
    sqlite::Statement stmt = db.prepare(parent_query);
    while (stmt.step()) {
      auto id = stmt.read_text(0);
      auto parent = stmt.read_text(1);
      if (id && parent) child_parents.insert_or_assign(std::move(*id), std::move(*parent));
    }
  } catch (const sqlite::Error&) {
  }
}

struct TitledSession {
  std::string id;
  std::string title;
  std::string directory;
};

std::vector<TitledSession> read_titled(sqlite::Statement& stmt) {
  std::vector<TitledSession> out;
  try {
    while (stmt.step()) {
      auto id = stmt.read_text(0);
      auto title = stmt.read_text(1);
      auto directory = stmt.read_text(2);
      if (id && title && directory) out.push_back({*id, *title, *directory});
    }
  } catch (const sqlite::Error&) {
  }
  return out;
}

// A session titled "<base> (fork #n)…" without a parent_id descends from the first other
// session titled exactly <base> in the same directory.
void match_forks(sqlite::Db& db, ParentMap& child_parents) {
  std::optional<sqlite::Statement> forks;
  std::optional<sqlite::Statement> others;
  try {
    forks.emplace(db.prepare(fork_query));
    others.emplace(db.prepare(non_fork_query));
  } catch (const sqlite::Error&) {
    return;
  }
  const auto candidates = read_titled(*forks);
  const auto bases = read_titled(*others);
  for (const auto& fork : candidates) {
    if (child_parents.contains(fork.id)) continue;
    const auto marker = fork.title.find(fork_marker);
    if (marker == std::string::npos) continue;
    const std::string_view base = std::string_view(fork.title).substr(0, marker);
    const auto origin = std::find_if(bases.begin(), bases.end(), [&](const TitledSession& s) {
      return s.title == base && s.directory == fork.directory;
    });
    if (origin != bases.end()) child_parents.emplace(fork.id, origin->id);
  }
}

// A text nested one object deep, such as the message's "model"."modelID".
const std::string* nested_string(const json& obj, const char* outer, const char* inner) {
  const json* o = object_field(obj, outer);
  return o ? string_field(*o, inner) : nullptr;
}

struct SubagentTitle {
  std::string agent_type;
  std::string prompt;
};

// "Find callers (@explore subagent)" → type "explore", prompt "Find callers".
SubagentTitle parse_subagent_title(std::string_view title) {
  SubagentTitle out{"general", ""};
  if (const auto open = title.find("(@"); open != std::string_view::npos) {
    const std::string_view rest = title.substr(open + 2);
    if (const auto end = rest.find(" subagent"); end != std::string_view::npos) {
      out.agent_type = std::string(rest.substr(0, end));
    }
  }
  if (const auto cut = title.find(" (@"); cut != std::string_view::npos) {
    out.prompt = std::string(title.substr(0, cut));
  }
  return out;
}

// The working state of one poll over the main query's rows.
class RowReader {
 public:
  RowReader(std::int64_t since_ms, SeenParts& seen, AnnouncedChildren& announced)
      : since_ms_(since_ms), seen_(seen), announced_(announced) {}

  ParentMap& child_parents() { return child_parents_; }

  void handle(const PartRow& row) {
    const auto seen = seen_.find(row.id);
    const bool reported = seen != seen_.end();
    if (reported && (seen->second.settled || row.t <= seen->second.time_updated)) {
      since_ms_ = std::max(since_ms_, row.t);
      return;
    }
    auto [first, inserted] = session_first_update_.try_emplace(row.session_id, row.t);
    if (!inserted) first->second = std::min(first->second, row.t);

    const json part = util::parse_json_or_discard(row.part);
    if (part.is_discarded()) return;
    json message = util::parse_json_or_discard(row.message);
    if (message.is_discarded()) message = nullptr;
    const std::string* role_field = string_field(message, "role");
    const std::string role = role_field ? *role_field : "unknown";

    announce_child(row);
    // A part examined again carries its message's model as it did the first time, when it was
    // reported: only what the part itself adds is new. Its message's abort may be new though:
    // a running tool is seen first, and the message aborted afterwards.
    const bool aborted = message_aborted(message);
    const bool abort_reported = reported && seen->second.abort_reported;
    if (!reported) report_model(row, message);
    if (aborted && !abort_reported) report_abort(row);

    const auto child = announced_.find(row.session_id);
    const std::optional<std::string> parent =
        child != announced_.end() ? child->second : std::nullopt;
    auto events = part_to_events(part, role, row.session_id, row.directory, row.t, parent);
    // A part reported before is a tool call whose call is out already; only its outcome is new.
    if (reported && !events.empty() && events.front().event_type == "tool_call") {
      events.erase(events.begin());
    }
    if (!reported && events.empty()) return;
    seen_.insert_or_assign(row.id, SeenPart{row.t, part_settled(part), aborted || abort_reported});
    for (auto& e : events) out_.push_back(std::move(e));
    since_ms_ = std::max(since_ms_, row.t);
  }

  std::int64_t since_ms() const { return since_ms_; }
  std::vector<TrackerEvent>& events() { return out_; }
  const std::unordered_map<std::string, std::int64_t>& session_first_update() const {
    return session_first_update_;
  }

 private:
  void emit(const PartRow& row, const std::string& session_id, const char* event_type,
            const json& data, std::optional<std::string> parent = std::nullopt) {
    out_.push_back(
        make_event(session_id, row.directory, row.t, event_type, data, std::move(parent)));
  }

  void announce_child(const PartRow& row) {
    const std::string& child = row.session_id;
    std::optional<std::string> parent = row.parent_id;
    if (!parent) {
      if (const auto it = child_parents_.find(child); it != child_parents_.end())
        parent = it->second;
    }
    if (!parent || announced_.contains(child)) return;

    if (row.title && row.title->find("subagent") != std::string::npos) {
      const SubagentTitle sub = parse_subagent_title(*row.title);
      log::info(logger(), "opencode: subagent detected",
                {{"session", first_chars(child, 8)},
                 {"type", sub.agent_type},
                 {"parent", first_chars(*parent, 12)}});
      announced_.emplace(child, parent);
      emit(row, *parent, "subagent_start",
           {{"type", "subagent_start"},
            {"agent_id", child},
            {"agent_type", sub.agent_type},
            {"prompt", sub.prompt}});
      emit(row, child, "session_start", {{"type", "session_start"}}, parent);
    } else {
      log::info(logger(), "opencode: fork detected",
                {{"session", first_chars(child, 8)}, {"parent", first_chars(*parent, 12)}});
      announced_.emplace(child, std::nullopt);
      emit(row, child, "fork_start", {{"type", "fork_start"}, {"forked_from_session", *parent}},
           parent);
    }
  }

  void report_model(const PartRow& row, const json& message) {
    const std::string* model = nested_string(message, "model", "modelID");
    if (!model || last_model_ == *model) return;
    last_model_ = *model;
    const std::string* provider = nested_string(message, "model", "providerID");
    emit(row, row.session_id, "session_start",
         {{"type", "session_start"}, {"model", *model}, {"version", provider ? *provider : ""}});
  }

  static bool message_aborted(const json& message) {
    const std::string* error = nested_string(message, "error", "name");
    return error && *error == "MessageAbortedError";
  }

  void report_abort(const PartRow& row) {
    if (!aborted_messages_.insert(row.message_id).second) return;
    emit(row, row.session_id, "interrupt", {{"type", "interrupt"}, {"reason", "message_aborted"}});
    emit(row, row.session_id, "turn_complete", {{"type", "turn_complete"}});
  }

  std::int64_t since_ms_;
  SeenParts& seen_;
  AnnouncedChildren& announced_;
  ParentMap child_parents_;
  std::unordered_map<std::string, std::int64_t> session_first_update_;
  std::unordered_set<std::string> aborted_messages_;
  std::optional<std::string> last_model_;
  std::vector<TrackerEvent> out_;
};

// "<name> is a <type>" for the first of the tables read that is something else.
std::optional<std::string> non_table(sqlite::Db& db) {
  sqlite::Statement stmt = db.prepare(non_table_query);
  if (!stmt.step()) return std::nullopt;
  return std::string(stmt.column_text(0)) + " is a " + std::string(stmt.column_text(1));
}

// The read position's parameters of part_keys_query.
void bind_position(sqlite::Statement& keys, const ReadPosition& from) {
  keys.bind(1, from.since_ms);
  keys.bind(2, std::int64_t{from.after ? 1 : 0});
  if (from.after && from.after->time_created) {
    keys.bind(3, *from.after->time_created);
  } else {
    keys.bind_null(3);
  }
  keys.bind(4, std::string_view(from.after ? from.after->id : std::string()));
  keys.bind(5, static_cast<std::int64_t>(rows_per_poll));
}

// Reads the rows after `from` into `reader`, one at a time, and returns where the next poll
// starts. A row whose own read fails is passed over, unless the poll's time is up: then it,
// like a failing list of keys, is where the next poll goes on.
ReadPosition read_rows(sqlite::Statement keys, sqlite::Statement row, const ReadPosition& from,
                       RowReader& reader) {
  ReadPosition next = from;
  std::size_t taken = 0;
  try {
    while (keys.step()) {
      ++taken;
      ReadPosition::Row key{keys.read_int64(0), std::string(keys.column_text(1))};
      row.bind(1, std::string_view(key.id));
      try {
        if (row.step()) {
          if (const auto part = read_part_row(row)) reader.handle(*part);
        }
      } catch (const sqlite::Error& e) {
        if (e.interrupted()) throw;
        log::debug(logger(), "skipping an unreadable opencode part", {{"err", e.detail()}});
      }
      row.reset();
      next.after = std::move(key);
      if (!from.after) next.reached_ms = reader.since_ms();
    }
  } catch (const sqlite::Error&) {
    return next;
  }
  if (taken == rows_per_poll) return next;
  // A read that took several polls ends at the bound its first poll reached, not at the
  // highest: a row it read early may have changed since, below what later polls read, and
  // only a bound that low reads it again (what did not change is skipped as seen).
  const std::int64_t bound = from.after ? from.reached_ms : reader.since_ms();
  return ReadPosition{bound, std::nullopt, bound};
}

}  // namespace

PollResult poll_db(const std::filesystem::path& db_path,
                   const std::optional<std::string>& cwd_filter, const ReadPosition& from,
                   SeenParts& seen_part_ids, MessageSnapshots& message_snapshots,
                   AnnouncedChildren& announced_children) {
  PollResult result{{}, from};
  std::optional<sqlite::Db> db;
  try {
    db.emplace(db_path, sqlite::OpenMode::read_only, busy_timeout);
    db->distrust_schema();
    db->limit_length(value_max_bytes);
    db->set_deadline(std::chrono::steady_clock::now() + poll_deadline);
  } catch (const sqlite::Error& e) {
    log::debug(logger(), "failed to open opencode db", {{"err", e.detail()}});
    return result;
  }
  std::optional<sqlite::Statement> keys;
  std::optional<sqlite::Statement> row;
  try {
    keys.emplace(db->prepare(part_keys_query));
    row.emplace(db->prepare(cwd_filter ? part_query_filtered : part_query_all));
  } catch (const sqlite::Error& e) {
    log::warn(logger(), "failed to prepare opencode query", {{"err", e.detail()}});
    return result;
  }
  try {
    bind_position(*keys, from);
    if (cwd_filter) {
      row->bind(2, std::string_view(*cwd_filter));
      row->bind(3, std::string_view(below_pattern(*cwd_filter)));
    }
    if (const auto refused = non_table(*db)) {
      log::warn(logger(), "refusing opencode db", {{"why", *refused}});
      return result;
    }
  } catch (const sqlite::Error& e) {
    log::warn(logger(), "failed to query opencode db", {{"err", e.detail()}});
    return result;
  }

  RowReader reader(from.since_ms, seen_part_ids, announced_children);
  read_parent_ids(*db, reader.child_parents());
  match_forks(*db, reader.child_parents());
  result.next = read_rows(std::move(*keys), std::move(*row), from, reader);

  result.events = diff_message_snapshots(*db, cwd_filter, message_snapshots);
  for (auto& revert : result.events) {
    const auto& first = reader.session_first_update();
    if (const auto it = first.find(revert.session_id); it != first.end()) {
      revert.timestamp = types::iso8601_from_millis(it->second - 1);
    }
  }
  for (auto& e : reader.events()) result.events.push_back(std::move(e));
  return result;
}

}  // namespace velto::tracker::opencode

#pragma once
// OpenCode message parts to tracker events, and the revert detection that compares each
// session's message list with the one seen by the previous poll.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tracker/types.hpp"

namespace velto::sqlite {
class Db;
}

namespace velto::tracker::opencode {

struct MessageSnapshotEntry {
  std::string id;
  bool is_user = false;  // the message's role is exactly "user"
};

// Session id → its messages in creation order, as the previous poll read them.
using MessageSnapshots = std::unordered_map<std::string, std::vector<MessageSnapshotEntry>>;

// One "opencode" event at t (its timestamp) in a session whose directory is the event's cwd.
types::TrackerEvent make_event(const std::string& session_id, const std::string& directory,
                               std::int64_t t, const char* event_type, const nlohmann::json& data,
                               std::optional<std::string> parent = std::nullopt);

// The events of one part, stamped with t, the session, cwd = directory and the parent; never
// fails (absent or mistyped fields take their defaults). role is the message's role
// ("unknown" when it has none).
std::vector<types::TrackerEvent> part_to_events(const nlohmann::json& part, std::string_view role,
                                                const std::string& session_id,
                                                const std::string& directory, std::int64_t t,
                                                const std::optional<std::string>& parent);

// False only for a tool part whose call is still pending or running: its result is yet to come.
bool part_settled(const nlohmann::json& part);

// Compares the message lists of the sessions matching the filter with the snapshots, returns a
// revert for each session whose earlier messages disappeared, and stores the new lists. When
// the query fails, nothing is compared or stored, so a half-read list never looks like a
// roll-back. Never fails.
std::vector<types::TrackerEvent> diff_message_snapshots(
    sqlite::Db& db, const std::optional<std::string>& cwd_filter,
    MessageSnapshots& message_snapshots);

// The LIKE pattern (escape character '\') for the directories below dir.
std::string below_pattern(std::string_view dir);

// Short forms for log lines.
std::string short_id(std::string_view id);                     // first 6 characters
std::string turn_label(const MessageSnapshotEntry& entry);     // "USER(12345678)" / "ASST(…)"
std::string compact_label(const MessageSnapshotEntry& entry);  // "u:123456" / "a:…"

}  // namespace velto::tracker::opencode

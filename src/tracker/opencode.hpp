#pragma once
// The OpenCode poller: reads the parts that changed in OpenCode's own database since the
// previous poll and turns them into tracker events.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracker/opencode_parts.hpp"
#include "tracker/types.hpp"

namespace velto::tracker::opencode {

// What a part already produced. A tool call first seen pending or running is not settled: a
// later update of it is examined again and reports what its completion adds.
struct SeenPart {
  std::int64_t time_updated = 0;  // the update last examined
  bool settled = true;
};

// Part id → what it produced. The owner may empty it when it grows large; parts read again
// afterwards report their events again.
using SeenParts = std::unordered_map<std::string, SeenPart>;

// Child sessions (sub-agents and forks) already announced, each with the parent that a
// sub-agent's events carry from then on (none for a fork).
using AnnouncedChildren = std::unordered_map<std::string, std::optional<std::string>>;

struct PollResult {
  std::vector<types::TrackerEvent> events;  // reverts first, then the parts' events in order
  std::int64_t since_ms;                    // the bound for the next poll
};

// The most part rows one poll takes; with more, the read breaks off after them.
inline constexpr std::size_t rows_per_poll = 5000;

// One poll over its own read-only connection. Only sessions whose directory equals the
// filter, lies below it or above it are read (all without a filter). Never fails: errors are
// logged and what was gathered so far is returned. When the rows cannot be read to their end,
// since_ms comes back as given, so the unread rows are read by the next poll. A database whose
// part, message or session is not a table is not read; a poll's statements are interrupted
// five seconds after it opens the database, and none reads a value longer than 8 MiB.
PollResult poll_db(const std::filesystem::path& db_path,
                   const std::optional<std::string>& cwd_filter, std::int64_t since_ms,
                   SeenParts& seen_part_ids, MessageSnapshots& message_snapshots,
                   AnnouncedChildren& announced_children);

}  // namespace velto::tracker::opencode

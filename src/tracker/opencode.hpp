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
  // Its message's abort was out when it was examined: examined again, it does not report it
  // again. A message aborted after its part was first seen is reported when the part changes.
  bool abort_reported = false;
};

// Part id → what it produced. The owner may empty it when it grows large; parts read again
// afterwards report their events again.
using SeenParts = std::unordered_map<std::string, SeenPart>;

// Child sessions (sub-agents and forks) already announced, each with the parent that a
// sub-agent's events carry from then on (none for a fork).
using AnnouncedChildren = std::unordered_map<std::string, std::optional<std::string>>;

// Where the next poll starts. Rows are read in creation order; a poll that stops before the
// last of them (its share of rows taken, its deadline, a database that stays locked) leaves
// `after` at the last row it got past, and the next poll goes on from there under the same
// bound. The bound moves once a poll reads to the end; after a read that took several polls,
// only to what its first poll reached.
struct ReadPosition {
  struct Row {
    std::optional<std::int64_t> time_created;  // rows without one come first
    std::string id;
  };
  std::int64_t since_ms = 0;    // parts updated at or after this are read
  std::optional<Row> after;     // rows up to this one are read, under since_ms
  std::int64_t reached_ms = 0;  // with `after`: the bound the read's first poll reached
};

struct PollResult {
  std::vector<types::TrackerEvent> events;  // reverts first, then the parts' events in order
  ReadPosition next;                        // where the next poll starts
};

// The most part rows one poll takes; with more, the next poll goes on after them.
inline constexpr std::size_t rows_per_poll = 5000;

// One poll over its own read-only connection. Only sessions whose directory equals the
// filter, lies below it or above it are read (all without a filter). Never fails: errors are
// logged and what was gathered so far is returned, with the position after it. A row that
// cannot be read (a value longer than 8 MiB, a directory too long to match) is skipped. A
// database whose part, message or session is not a table is not read; a poll's statements are
// interrupted five seconds after it opens the database.
PollResult poll_db(const std::filesystem::path& db_path,
                   const std::optional<std::string>& cwd_filter, const ReadPosition& from,
                   SeenParts& seen_part_ids, MessageSnapshots& message_snapshots,
                   AnnouncedChildren& announced_children);

}  // namespace velto::tracker::opencode

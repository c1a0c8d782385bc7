#pragma once
// Claude Code transcripts: one JSON value per line in, tracker events out.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/types.hpp"

namespace velto::tracker::claude {

// Per-file state of one transcript; only parse_line changes it after creation.
struct ClaudeParseState {
  std::string session_id;                        // the file stem, or the sub-agent's id
  std::optional<std::string> parent_session_id;  // set for a sub-agent transcript
  std::optional<std::string> last_uuid;
  std::vector<std::string> recent_uuids;  // oldest first, at most 200 of at most 128 bytes
  std::optional<std::string> forked_from;
};

// The events of one transcript line, in their fixed order; never fails. A value that is not
// an object yields nothing.
std::vector<types::TrackerEvent> parse_line(const nlohmann::json& line, ClaudeParseState& state);

// One "claude" event whose parent is the state's parent session.
types::TrackerEvent make_event(std::string timestamp, std::string session_id,
                               const ClaudeParseState& state, std::optional<std::string> cwd,
                               std::string event_type, const nlohmann::json& data);

// The interrupt data for a user text that carries one of Claude Code's interrupt markers.
std::optional<nlohmann::json> detect_interrupt(std::string_view text);

// The output text of a "tool_result" content block.
std::string tool_result_text(const nlohmann::json& block);

}  // namespace velto::tracker::claude

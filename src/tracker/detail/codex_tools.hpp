#pragma once
// Codex tool calls: decoding their arguments, the events they yield, and the per-file
// summaries of apply_patch texts.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/codex.hpp"
#include "tracker/types.hpp"

namespace velto::tracker::codex {

// One file section of an apply_patch text.
struct PatchChange {
  std::string path;
  std::string action;  // "write" (added file), "delete" or "edit"
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::string summary;  // filled when the section is closed, e.g. "Updated src/a.rs (+1 -2)"
};

// {"action", "added", "path", "removed", "summary"}
nlohmann::json to_json(const PatchChange& change);

// The JSON value of payload[key] ("arguments" of a function_call, "input" of a
// custom_tool_call): an apply_patch text becomes {"changes", "patch", "summary"}, other text
// is parsed as JSON or kept as {"raw": text}, any other value is copied. Never fails.
nlohmann::json decode_tool_arguments(const nlohmann::json& payload, const char* key);

// tool_call first, then the file_change or subagent_start events the call implies.
std::vector<types::TrackerEvent> classify_tool_call(const std::string& timestamp,
                                                    const CodexParseState& state,
                                                    const std::string& name,
                                                    const std::string& call_id,
                                                    const nlohmann::json& arguments);

// The file sections of an apply_patch text, in order.
std::vector<PatchChange> parse_patch(std::string_view text);

// Closes the open section, if any, appending it to changes with its counts settled and its
// summary written; the section is left empty.
void finish_patch_change(std::optional<PatchChange>& section, std::vector<PatchChange>& changes);

}  // namespace velto::tracker::codex

#pragma once
// The user's tool settings file, tools.json: which tools are enabled, their settings, and the
// optional tools the user removed. Read whole and written whole; nothing is cached.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tools {

struct ToolEntry {
  bool enabled = true;
  // Every other key of the entry, kept as read and written back unchanged.
  std::map<std::string, nlohmann::json> settings;

  bool operator==(const ToolEntry&) const = default;
};

struct ToolConfig {
  std::map<std::string, ToolEntry> tools;  // by tool id; tools without an entry use defaults
  std::vector<std::string> removed;        // optional tools the user removed

  bool operator==(const ToolConfig&) const = default;
};

// The settings in `text`; nothing when it is not a valid settings file (wrong types, a
// duplicated "tools", "removed" or entry "enabled", "removed" together with its old name
// "dismissed_suggestions", or nesting as deep as the JSON depth guard refuses).
std::optional<ToolConfig> parse_tool_config(std::string_view text);

// The file's text: two-space pretty JSON, "tools" then "removed", "enabled" first in each
// entry, no final line break.
std::string format_tool_config(const ToolConfig& config);

// The stored settings; empty when the file is missing, unreadable or invalid. Never throws.
ToolConfig read_tool_config();

// Replaces the settings file with `config` (temp file + rename), creating its directory. A
// file that exists but is not valid settings is first renamed aside ("tools.json.invalid-
// <UTC time>") with a warning, never silently replaced. Throws velto::Error, also for a setting
// nested as deep as the JSON depth guard refuses (nothing is written then).
void write_tool_config(const ToolConfig& config);

// One read-change-write cycle under the process-wide settings lock, so that concurrent
// callers never lose each other's changes: reads the file, calls `change`, writes the result
// and returns it. Nothing is written when `change` throws. Throws velto::Error.
ToolConfig update_tool_config(const std::function<void(ToolConfig&)>& change);

}  // namespace velto::tools

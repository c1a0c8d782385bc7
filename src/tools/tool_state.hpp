#pragma once
// The result of one tool detection, and the settings a tool ends up with.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/config.hpp"

namespace velto::tools {

using Settings = std::map<std::string, nlohmann::json>;

struct ToolState {
  // Tool ids in catalog order, each at most once.
  std::vector<std::string> detected;
  std::vector<std::string> enabled;       // a subset of detected
  std::vector<std::string> in_velto_bin;  // detected, binary in the program's bin directory
  std::vector<std::string> global;        // found in the user's own installation
  // Settings read from the user's own configuration of a global tool; only non-empty ones.
  std::map<std::string, Settings> host_settings;

  bool operator==(const ToolState&) const = default;
};

// Whether `id` is one of `ids` (a list of ToolState).
bool contains(const std::vector<std::string>& ids, std::string_view id);

// A tool's settings: its catalog defaults, then what the host's own configuration says (not
// for atuin; only oh_my_zsh when sandboxed), then the stored settings. Never throws.
Settings effective_settings(std::string_view id, const ToolConfig& config, const ToolState& state,
                            bool sandboxed);

}  // namespace velto::tools

#include "tools/tool_state.hpp"

#include <algorithm>

#include "tools/catalog.hpp"

namespace velto::tools {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Settings effective_settings(std::string_view id, const ToolConfig& config, const ToolState& state,
                            bool sandboxed) {
  Settings out;
  if (const ToolSpec* tool = find_tool(id)) {
    const auto defaults = nlohmann::json::parse(tool->default_settings, nullptr, false);
    if (defaults.is_object()) {
      for (const auto& [key, value] : defaults.items()) out[key] = value;
    }
  }
  const bool host_layer = sandboxed ? id == "oh_my_zsh" : id != "atuin";
  if (host_layer) {
    if (auto it = state.host_settings.find(std::string(id)); it != state.host_settings.end()) {
      for (const auto& [key, value] : it->second) out[key] = value;
    }
  }
  if (auto it = config.tools.find(std::string(id)); it != config.tools.end()) {
    for (const auto& [key, value] : it->second.settings) out[key] = value;
  }
  return out;
}

}  // namespace velto::tools

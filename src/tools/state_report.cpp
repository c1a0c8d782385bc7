#include "tools/state_report.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "tools/catalog.hpp"
#include "util/base64.hpp"

namespace velto::tools {

namespace {

std::string config_json(const ToolState& state, const ToolConfig& config, bool sandboxed) {
  try {
    auto object = nlohmann::json::object();
    for (const auto& id : state.enabled) {
      if (find_tool(id) == nullptr) continue;
      object[id] = nlohmann::json(effective_settings(id, config, state, sandboxed));
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string ids(const std::vector<std::string>& list) {
  return fmt::format("{}", fmt::join(list, ","));
}

}  // namespace

std::string osc_7340_report(const ToolState& state, const ToolConfig& config, bool sandboxed) {
  std::string report = "detected=" + ids(state.detected) + ";enabled=" + ids(state.enabled) +
                       ";config=" + util::base64_encode(config_json(state, config, sandboxed));
  if (!state.in_velto_bin.empty()) report += ";in_velto_bin=" + ids(state.in_velto_bin);
  if (!state.global.empty()) report += ";global=" + ids(state.global);
  return report;
}

}  // namespace velto::tools

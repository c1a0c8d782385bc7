#include "runner/tool_state_report.hpp"

#include "tools/config.hpp"
#include "tools/detect.hpp"
#include "tools/state_report.hpp"

namespace velto::runner {

std::optional<std::string> startup_tool_state_report(
    const std::optional<terminal::ShellSettings>& settings) {
  if (!settings) return std::nullopt;
  const tools::ToolConfig config = tools::read_tool_config();
  const bool sandboxed = settings->sandbox.has_value();
  const tools::ToolState state = tools::detect_tools(config, sandboxed);
  return tools::osc_7340_report(state, config, sandboxed);
}

std::optional<std::string> startup_tool_state_report_task(
    std::optional<terminal::ShellSettings> settings) {
  return startup_tool_state_report(settings);
}

}  // namespace velto::runner

#pragma once
// The tool-state report a viewer gets at every stream start.
#include <optional>
#include <string>

#include "terminal/shell_launch.hpp"

namespace velto::runner {

// The report for the session's shell-launch settings: the stored tool settings, a detection
// (sandboxed when the settings name a workspace) and its report text. None without settings.
// Blocking; never throws.
std::optional<std::string> startup_tool_state_report(
    const std::optional<terminal::ShellSettings>& settings);

// The blocking-pool body of the tool-state task: startup_tool_state_report on its own copy.
std::optional<std::string> startup_tool_state_report_task(
    std::optional<terminal::ShellSettings> settings);

}  // namespace velto::runner

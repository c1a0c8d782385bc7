/*
 * Installs each non-optional catalog tool that detection did not find, putting every one into
 * exactly one list. The public entry detects first and hands the detail loop an installer bound to
 * the stop token, so the loop itself can be driven by a stubbed installer.
 */
#include "tools/bootstrap.hpp"

#include <exception>

#include "tools/catalog.hpp"
#include "tools/detect.hpp"
#include "tools/install.hpp"

namespace velto::tools {

namespace detail {

BootstrapReport bootstrap_default_tools(const std::set<std::string>& detected,
                                        const InstallFn& install) {
  BootstrapReport report;
  for (const ToolSpec& tool : tool_catalog()) {
    if (tool.optional) continue;
    std::string id(tool.id);
    if (detected.count(id) != 0) {
      report.already_present.push_back(std::move(id));
      continue;
    }
    try {
      if (install(id)) {
        report.installed.push_back(std::move(id));
      } else {
        // A false return, unlike a throw, gets this fixed message; a thrown exception's own text
        // is used instead.
        report.failed.emplace_back(std::move(id), "tool not found in registry");
      }
    } catch (const std::exception& e) {
      report.failed.emplace_back(std::move(id), e.what());
    }
  }
  return report;
}

}  // namespace detail

BootstrapReport bootstrap_default_tools(std::stop_token stop) {
  const ToolState state = detect_tools(ToolConfig{}, false);
  const std::set<std::string> detected(state.detected.begin(), state.detected.end());
  return detail::bootstrap_default_tools(
      detected, [&stop](std::string_view id) { return install_tool(id, stop); });
}

}  // namespace velto::tools

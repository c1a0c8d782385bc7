#include "tools/uninstall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "log/logging.hpp"
#include "tools/catalog.hpp"
#include "tools/config.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::tools {

namespace fs = std::filesystem;

namespace {}  // namespace

namespace detail {

bool uninstall_tool(std::string_view id, const Recorder& record) {
  const ToolSpec* tool = find_tool(id);
  if (tool == nullptr) {
    // Nothing to remove: a viewer whose tool list is newer than this program's asks for a
    // no-op, and is answered as for any tool that is not installed here.
    log::warn(logger(), "uninstall requested for unknown tool",
              {{"tool_id", console::escape_remote(id)}});
    return false;
  }
  if (!tool->optional) {
    log::info(logger(), "skipping uninstall for built-in tool", {{"tool_id", id}});
    return false;
  }

  const std::string_view bin = binary_name(*tool);
  const fs::path target = velto_bin_dir() / bin;
  std::error_code ec;
  const bool is_file = fs::is_regular_file(target, ec);
  const bool is_link = fs::is_symlink(fs::symlink_status(target, ec));
  log::info(logger(), "starting tool uninstall",
            {{"tool_id", id}, {"bin_name", bin}, {"path", target}, {"exists", is_file}});

  if (is_file || is_link) {
    std::uintmax_t size = fs::file_size(target, ec);  // follows a link
    if (ec) size = 0;                                 // a dangling link
    fs::remove(target, ec);
    if (ec) {
      record("error", "tools", fmt::format("{}: failed to remove binary: {}", id, ec.message()));
      log::error(logger(), "failed to remove binary",
                 {{"tool_id", id}, {"path", target}, {"error", ec.message()}});
      throw Error(fmt::format("removing {}", target.string()), std::system_error(ec));
    }
    record("info", "tools", fmt::format("{}: removed binary ({} bytes)", id, size));
    log::info(logger(), "removed binary/symlink from velto bin dir",
              {{"tool_id", id}, {"path", target}, {"size_bytes", size}});
  } else {
    record("warn", "tools", fmt::format("{}: binary not found in velto bin dir", id));
    log::warn(logger(), "binary not found in velto bin dir", {{"tool_id", id}, {"path", target}});
  }

  update_tool_config([&](ToolConfig& config) {
    config.tools.erase(std::string(id));
    if (std::find(config.removed.begin(), config.removed.end(), id) == config.removed.end()) {
      config.removed.emplace_back(id);
    }
  });
  log::info(logger(), "tool uninstalled and added to removed list", {{"tool_id", id}});
  return true;
}

}  // namespace detail

bool uninstall_tool(std::string_view id) {
  return detail::uninstall_tool(id, detail::default_installer().record);
}

bool uninstall_tool_task(std::string id) { return uninstall_tool(id); }

}  // namespace velto::tools

#include "tools/detect.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/catalog.hpp"
#include "tools/detail/host_settings.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "tools/install.hpp"

namespace velto::tools {

namespace fs = std::filesystem;

namespace {

struct Presence {
  bool detected = false;
  bool in_bin = false;
  bool global = false;
};

std::optional<fs::path> bin_dir_if_known() {
  try {
    return velto_bin_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A tool whose binary is only on PATH: copied into the bin directory when possible. A
// sandboxed shell cannot reach the user's own installation, so there it counts only when the
// copy worked.
Presence copied_or_global(const ToolSpec& tool, const std::optional<fs::path>& bin_dir,
                          bool sandboxed) {
  if (bin_dir && auto_copy_global_binary(tool.id, tool.detect.binary, *bin_dir) &&
      is_in_velto_bin(tool.detect.binary)) {
    return {true, true, true};
  }
  return {!sandboxed, false, true};
}

Presence presence(const ToolSpec& tool, const std::optional<fs::path>& bin_dir, bool sandboxed) {
  const ToolDetect& detect = tool.detect;
  if (detect.kind == ToolDetect::Kind::Path) {
    const bool home_found = path_exists(detect.path);
    const bool velto_found = tool.id == "oh_my_zsh" && find_oh_my_zsh_dir();
    log::debug(logger(), "path detection",
               {{"tool", tool.id},
                {"path", detect.path},
                {"home_found", home_found},
                {"velto_found", velto_found}});
    return {home_found || velto_found, false, home_found};
  }

  const bool in_bin = is_in_velto_bin(detect.binary);
  const bool on_path = find_in_path(detect.binary);
  if (detect.kind == ToolDetect::Kind::Binary) {
    log::debug(
        logger(), "binary detection",
        {{"tool", tool.id}, {"binary", detect.binary}, {"on_path", on_path}, {"in_velto", in_bin}});
    if (in_bin) return {true, true, on_path};
    if (on_path) return copied_or_global(tool, bin_dir, sandboxed);
    return {};
  }

  const bool path_found = path_exists(detect.path);
  log::debug(logger(), "binary/path detection",
             {{"tool", tool.id},
              {"binary", detect.binary},
              {"path", detect.path},
              {"on_path", on_path},
              {"in_velto", in_bin},
              {"path_found", path_found}});
  if (in_bin) return {true, true, on_path || path_found};
  if (path_found) return {!sandboxed, false, true};
  if (on_path) return copied_or_global(tool, bin_dir, sandboxed);
  return {};
}

bool switched_off(const ToolSpec& tool, const ToolConfig& config) {
  if (!tool.optional) return false;
  const auto it = config.tools.find(std::string(tool.id));
  return it != config.tools.end() && !it->second.enabled;
}

std::string joined(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

}  // namespace

bool path_exists(std::string_view path) {
  fs::path full{std::string(path)};
  if (path.starts_with("~/")) {
    if (const auto home = platform::home_dir()) full = *home / std::string(path.substr(2));
  }
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0;
}

bool find_oh_my_zsh_dir() {
  try {
    const fs::path script = velto_data_dir() / "oh-my-zsh" / "oh-my-zsh.sh";
    struct stat st {};
    return ::stat(script.c_str(), &st) == 0 && st.st_size > 100;
  } catch (const std::exception&) {
    return false;
  }
}

ToolState detect_tools(const ToolConfig& config, bool sandboxed) {
  const auto bin_dir = bin_dir_if_known();
  if (bin_dir) {
    try {
      platform::create_dirs(*bin_dir, 0777);
    } catch (const std::exception&) {
      // Without it the bin directory simply holds nothing.
    }
  }
  const std::set<std::string, std::less<>> removed(config.removed.begin(), config.removed.end());

  ToolState state;
  for (const ToolSpec& tool : tool_catalog()) {
    const std::string id(tool.id);
    if (tool.optional && removed.contains(id)) {
      log::debug(logger(), "skipping removed tool", {{"tool", id}});
      continue;
    }
    const Presence found = presence(tool, bin_dir, sandboxed);
    if (found.global) state.global.push_back(id);
    if (!found.detected) continue;
    state.detected.push_back(id);
    if (found.global) {
      if (auto host = read_host_settings(id, sandboxed); !host.empty()) {
        state.host_settings.emplace(id, std::move(host));
      }
    }
    if (found.in_bin && tool.detect.kind != ToolDetect::Kind::Path)
      state.in_velto_bin.push_back(id);
    if (!switched_off(tool, config)) state.enabled.push_back(id);
  }

  diagnostic::dlog("info", "tools",
                   fmt::format("detection complete: {} detected, {} enabled, {} in velto bin, "
                               "{} global",
                               state.detected.size(), state.enabled.size(),
                               state.in_velto_bin.size(), state.global.size()));
  log::info(logger(), "tool detection complete",
            {{"detected", joined(state.detected)},
             {"enabled", joined(state.enabled)},
             {"in_velto_bin", joined(state.in_velto_bin)},
             {"global", joined(state.global)}});
  return state;
}

}  // namespace velto::tools

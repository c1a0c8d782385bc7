#include "tools/detail/host_settings.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/detail/logger.hpp"
#include "util/safe_file.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace fs = std::filesystem;

namespace {

// bat and git answer at once; a hung one must not hold a shell's start-up.
constexpr std::chrono::seconds helper_time_limit{10};

// `text` without any run of `c` at either end.
std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) { return velto_core::trim_unicode_space(text); }

// A quoted value as the user may write it: "X", 'X' or X.
std::string_view unquote(std::string_view text) {
  return strip_char(strip_char(trim(text), '"'), '\'');
}

// Lines split at "\n", a "\r" before it dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim(line));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The file's text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  try {
    auto text = util::read_file_if_exists(path);
    if (text && velto_core::is_valid_utf8(*text)) return text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The trimmed standard output of a helper that exited with status 0.
std::optional<std::string> helper_output(std::vector<std::string> argv) {
  velto_core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = helper_time_limit;
  try {
    const auto result = velto_core::run_process(spec);
    if (!result.success()) return std::nullopt;
    return std::string(trim(velto_core::lossy_utf8(result.out)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string dump(const Settings& settings) {
  return nlohmann::json(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Settings bat_settings() {
  const char* env_theme = std::getenv("BAT_THEME");
  if (env_theme != nullptr && *env_theme != '\0' && velto_core::is_valid_utf8(env_theme)) {
    return {{"theme", env_theme}};
  }
  const auto config_path = helper_output({"bat", "--config-file"});
  if (!config_path || config_path->empty()) return {};
  const auto text = read_text_file(*config_path);
  if (!text) return {};
  auto settings = detail::parse_bat_config(*text);
  if (!settings.empty()) log::debug(logger(), "read host bat config", {{"config", dump(settings)}});
  return settings;
}

Settings git_delta_settings() {
  Settings settings;
  if (auto v = git_config_get("delta.side-by-side")) settings["side_by_side"] = *v == "true";
  if (auto v = git_config_get("delta.line-numbers")) settings["line_numbers"] = *v == "true";
  if (auto v = git_config_get("delta.syntax-theme")) settings["theme"] = *v;
  if (!settings.empty()) {
    log::debug(logger(), "read host git-delta config", {{"config", dump(settings)}});
  }
  return settings;
}

Settings oh_my_zsh_settings() {
  const auto home = platform::home_dir();
  if (!home) return {};
  const auto text = read_text_file(*home / ".zshrc");
  if (!text) return {};
  auto settings = detail::parse_zshrc(*text);
  if (!settings.empty()) {
    log::debug(logger(), "read host oh-my-zsh config", {{"config", dump(settings)}});
  }
  return settings;
}

// The framework variables whose lines are carried over as they are.
constexpr std::array<std::string_view, 12> framework_variables = {"HIST_STAMPS",
                                                                  "CASE_SENSITIVE",
                                                                  "DISABLE_LS_COLORS",
                                                                  "ENABLE_CORRECTION",
                                                                  "DISABLE_AUTO_TITLE",
                                                                  "HYPHEN_INSENSITIVE",
                                                                  "DISABLE_AUTO_UPDATE",
                                                                  "ZSH_DISABLE_COMPFIX",
                                                                  "DISABLE_UPDATE_PROMPT",
                                                                  "COMPLETION_WAITING_DOTS",
                                                                  "DISABLE_MAGIC_FUNCTIONS",
                                                                  "DISABLE_UNTRACKED_FILES_DIRTY"};

bool is_framework_variable(std::string_view name) {
  for (auto known : framework_variables) {
    if (name == known) return true;
  }
  return false;
}

void set_joined(Settings& settings, const char* key, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  settings[key] = joined;
}

}  // namespace

namespace detail {

Settings parse_bat_config(std::string_view text) {
  Settings settings;
  constexpr std::string_view option = "--theme=";
  for (auto line : trimmed_lines(text)) {
    if (line.starts_with(option))
      settings["theme"] = std::string(unquote(line.substr(option.size())));
  }
  return settings;
}

Settings parse_zshrc(std::string_view text) {
  Settings settings;
  std::vector<std::string> variable_lines, zstyle_lines, bindkey_lines;
  for (auto line : trimmed_lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    constexpr std::string_view theme = "ZSH_THEME=";
    if (line.starts_with(theme)) {
      const auto value = unquote(line.substr(theme.size()));
      if (!value.empty()) settings["theme"] = std::string(value);
    }
    constexpr std::string_view plugins = "plugins=(";
    if (line.starts_with(plugins)) {
      auto value = line.substr(plugins.size());
      while (!value.empty() && value.back() == ')') value.remove_suffix(1);
      value = trim(value);
      if (!value.empty()) settings["plugins"] = std::string(value);
    }
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      const auto name = trim(line.substr(0, eq));
      if (is_framework_variable(name)) {
        variable_lines.push_back(std::string(name) + "=" + std::string(trim(line.substr(eq + 1))));
      }
    }
    if (line.starts_with("zstyle ") && (line.find(":completion:") != std::string_view::npos ||
                                        line.find(":autocomplete:") != std::string_view::npos)) {
      zstyle_lines.emplace_back(line);
    }
    if (line.starts_with("bindkey ")) bindkey_lines.emplace_back(line);
  }
  set_joined(settings, "settings_script", variable_lines);
  set_joined(settings, "zstyle_lines", zstyle_lines);
  set_joined(settings, "bindkey_lines", bindkey_lines);
  return settings;
}

}  // namespace detail

std::optional<std::string> git_config_get(std::string_view key) {
  return helper_output({"git", "config", "--get", std::string(key)});
}

Settings read_host_settings(std::string_view id, bool sandboxed) {
  if (sandboxed && id != "oh_my_zsh") return {};
  if (id == "bat") return bat_settings();
  if (id == "git_delta") return git_delta_settings();
  if (id == "oh_my_zsh") return oh_my_zsh_settings();
  return {};
}

}  // namespace velto::tools

#include "tools/setting_values.hpp"

#include <algorithm>
#include <array>

#include "log/logging.hpp"
#include "tools/catalog.hpp"
#include "tools/detail/logger.hpp"
#include "util/console.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

constexpr std::size_t max_value_length = 128;

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and `extra`, nothing else; short.
bool plain_chars(std::string_view text, std::string_view extra) {
  return text.size() <= max_value_length && std::all_of(text.begin(), text.end(), [extra](char c) {
           return ascii_alnum(c) || extra.find(c) != std::string_view::npos;
         });
}

// Theme names such as "Monokai Extended", "Solarized (dark)" or "powerlevel10k/powerlevel10k".
bool valid_theme(std::string_view text) {
  if (!plain_chars(text, " ._+-()/")) return false;
  if (text.starts_with('/')) return false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string setting_text(const Settings* stored, const Settings& merged, std::string_view key) {
  const std::string name(key);
  if (stored) {
    if (auto it = stored->find(name); it != stored->end()) return json_text(it->second);
  }
  if (auto it = merged.find(name); it != merged.end()) return json_text(it->second);
  return {};
}

bool valid_setting(std::string_view key, std::string_view text) {
  if (one_of(key, {"line_numbers", "git_integration", "page_output", "icons", "side_by_side",
                   "autosuggestions", "syntax_highlighting"})) {
    return one_of(text, {"true", "false"});
  }
  if (key == "filter_mode") {
    return one_of(text, {"global", "host", "session", "directory", "workspace"});
  }
  if (key == "search_mode") return one_of(text, {"prefix", "fulltext", "fuzzy", "skim"});
  if (key == "style") return one_of(text, {"auto", "full", "compact"});
  if (key == "theme") return valid_theme(text);
  return plain_chars(text, "._+-");
}

bool valid_alias_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool valid_remote_setting(std::string_view key, const nlohmann::json& value) {
  if (key.empty() || !plain_chars(key, "_-")) return false;
  if (one_of(key, {"settings_script", "zstyle_lines", "bindkey_lines"})) return false;
  if (!value.is_string() && !value.is_boolean() && !value.is_number()) return false;
  if (key == "custom_aliases") {
    if (!value.is_string()) return false;
    const auto& list = value.get_ref<const std::string&>();
    if (list.size() > max_value_length * 8) return false;
    std::string_view rest = list;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = velto_core::trim_unicode_space(rest.substr(0, comma));
      if (!name.empty() && !valid_alias_name(name)) return false;
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
    }
  }
  return valid_setting(key, json_text(value));
}

std::string checked_setting(std::string_view tool_id, std::string_view key, std::string text) {
  if (valid_setting(key, text)) return text;
  std::string fallback;
  if (const ToolSpec* tool = find_tool(tool_id)) {
    const auto defaults = nlohmann::json::parse(tool->default_settings, nullptr, false);
    if (defaults.is_object()) {
      if (auto it = defaults.find(key); it != defaults.end()) fallback = json_text(*it);
    }
  }
  const std::string shown = console::escape_control(text);
  log::warn(logger(), "invalid tool setting, using the default",
            {{"tool", tool_id}, {"key", key}, {"value", shown}, {"default", fallback}});
  return fallback;
}

}  // namespace velto::tools

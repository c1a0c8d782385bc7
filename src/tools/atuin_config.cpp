#include "tools/atuin_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "crypto/sha256.hpp"
#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/catalog.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "tools/setting_values.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;

// Scope directory names up to this long are kept as they are.
constexpr std::size_t max_scope_name_kept = 64;
constexpr std::size_t scope_digest_digits = 16;

std::string_view strip_double_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// UTF-8 sequence length from its first byte; a stray byte counts as one character.
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

fs::path scope_base(const std::optional<fs::path>& workspace,
                    const std::optional<std::string>& scope, bool sandboxed) {
  if (sandboxed && workspace) return *workspace / ".velto" / "users" / scope_dir_name(scope);
  return {};
}

// Far more than atuin's own configuration file holds.
constexpr std::size_t max_host_config_bytes = std::size_t{1} << 20;

// Reads the three keys atuin's own configuration sets at top level, as plain text lines.
void read_host_config(const fs::path& home, Settings& merged) {
  const fs::path file = home / ".config" / "atuin" / "config.toml";
  // atuin's file: a FIFO or a link to a device there must not hold a new shell's set-up, and
  // what cannot be read leaves the defaults.
  std::optional<std::string> content;
  try {
    content = util::read_file_if_exists(file, max_host_config_bytes);
  } catch (const std::exception& e) {
    log::debug(logger(), "skipping the host atuin config", {{"err", e}});
    return;
  }
  if (!content) return;
  std::istringstream text(std::move(*content));
  Settings found;
  std::string line_text;
  while (std::getline(text, line_text)) {
    const std::string_view line = velto_core::trim_unicode_space(line_text);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(strip_double_quotes(velto_core::trim_unicode_space(line.substr(0, eq))));
    if (key != "style" && key != "filter_mode" && key != "search_mode") continue;
    found[key] =
        std::string(strip_double_quotes(velto_core::trim_unicode_space(line.substr(eq + 1))));
  }
  const std::string shown =
      nlohmann::json(found).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log::debug(logger(), "read host atuin config", {{"path", file}, {"config", shown}});
  for (auto& [key, value] : found) merged[key] = std::move(value);
}

}  // namespace

std::string scope_dir_name(const std::optional<std::string>& scope) {
  std::string name = whole_scope_dir_name(scope);
  // A directory name has room for 255 bytes; a scope is any text the server sends. A long one
  // keeps a readable prefix and a digest of the whole scope, so that two long scopes with the
  // same start keep their data apart (and never share it with a short one: the lengths differ).
  if (name.size() > max_scope_name_kept) {
    name = name.substr(0, max_scope_name_kept) + "-" +
           crypto::sha256_hex(*scope).substr(0, scope_digest_digits);
  }
  return name;
}

std::string whole_scope_dir_name(const std::optional<std::string>& scope) {
  const std::string_view text = scope ? std::string_view(*scope) : std::string_view("default");
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name += keep ? c : '_';
    i += keep ? 1 : std::min(char_length(static_cast<unsigned char>(c)), text.size() - i);
  }
  const auto first = name.find_first_not_of('_');
  if (first == std::string::npos) return "default";
  name = name.substr(first, name.find_last_not_of('_') - first + 1);
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) return "default";
  return name;
}

fs::path atuin_history_db_path(const std::optional<fs::path>& workspace,
                               const std::optional<std::string>& scope, bool sandboxed) {
  if (auto base = scope_base(workspace, scope, sandboxed); !base.empty()) {
    return base / "atuin" / "history.db";
  }
  return velto_data_dir() / "atuin" / scope_dir_name(scope) / "history.db";
}

fs::path zoxide_data_dir(const std::optional<fs::path>& workspace,
                         const std::optional<std::string>& scope, bool sandboxed) {
  if (auto base = scope_base(workspace, scope, sandboxed); !base.empty()) return base / "zoxide";
  return velto_data_dir() / "zoxide" / scope_dir_name(scope);
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string render_atuin_config(const ToolConfig& config, const fs::path& db_path,
                                const std::optional<fs::path>& home) {
  Settings merged;
  const auto defaults = nlohmann::json::parse(find_tool("atuin")->default_settings, nullptr, false);
  if (defaults.is_object()) {
    for (const auto& [key, value] : defaults.items()) merged[key] = value;
  }
  if (const auto user_home = home ? home : platform::home_dir())
    read_host_config(*user_home, merged);
  auto entry = config.tools.find("atuin");
  const Settings* stored = entry == config.tools.end() ? nullptr : &entry->second.settings;
  const auto value = [&](std::string_view key) {
    return toml_string(checked_setting("atuin", key, setting_text(stored, merged, key)));
  };
  const std::string filter_mode = value("filter_mode");
  return "# velto user-scoped atuin config\n"
         "filter_mode = " +
         filter_mode +
         "\n"
         "filter_mode_shell_up_key_binding = " +
         filter_mode +
         "\n"
         "style = " +
         value("style") +
         "\n"
         "inline_height = 0\n"
         "search_mode = " +
         value("search_mode") +
         "\n"
         "show_help = false\n"
         "auto_sync = false\n"
         "sync_address = \"\"\n"
         "ctrl_n_shortcuts = false\n"
         "db_path = " +
         toml_string(db_path.string()) + "\n";
}

}  // namespace velto::tools

#pragma once
// Settings the user already chose in a tool's own configuration (bat's config file, git's
// delta keys, the oh-my-zsh lines of ~/.zshrc), read for tools installed globally.
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_state.hpp"

namespace velto::tools {

// The settings read from the host's configuration of tool `id`; empty when there is nothing
// to read or any step fails. Sandboxed, only oh_my_zsh is read. Never throws.
Settings read_host_settings(std::string_view id, bool sandboxed);

// `git config --get <key>`: its trimmed output when git exits with status 0, else nothing.
// Never throws.
std::optional<std::string> git_config_get(std::string_view key);

namespace detail {

// "theme" from the last "--theme=" line of a bat configuration file, quotes stripped.
Settings parse_bat_config(std::string_view text);

// "theme", "plugins", "settings_script", "zstyle_lines" and "bindkey_lines" from the
// framework lines of a ~/.zshrc.
Settings parse_zshrc(std::string_view text);

}  // namespace detail

}  // namespace velto::tools

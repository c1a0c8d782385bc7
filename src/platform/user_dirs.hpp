#pragma once
// Per-user directories: where the program keeps its configuration and its data.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The one rule for a HOME value: usable when it is an absolute path in valid UTF-8 to an
// existing directory (a link to one counts). Unset, empty, relative ("." or "home"),
// undecodable or missing ("/nonexistent") counts as no HOME at all, so nothing is ever written
// relative to whatever directory the program runs in, nor a home created that the account
// must not have. Costs one stat.
std::optional<std::filesystem::path> usable_home(const std::optional<std::string_view>& value);

// The process's HOME by usable_home; nothing when it does not count.
std::optional<std::filesystem::path> home_from_env();

// home_from_env(), else the password database's entry for this user.
std::optional<std::filesystem::path> home_dir();

// macOS: ~/Library/Application Support. Elsewhere: $XDG_CONFIG_HOME when set and absolute,
// else ~/.config. Nothing without a home directory.
std::optional<std::filesystem::path> config_dir();

// macOS: ~/Library/Application Support. Elsewhere: $XDG_DATA_HOME when set and absolute,
// else ~/.local/share. Nothing without a home directory.
std::optional<std::filesystem::path> data_dir();

// macOS: ~/Library/Caches. Elsewhere: $XDG_CACHE_HOME when set and absolute, else ~/.cache.
// Nothing without a home directory.
std::optional<std::filesystem::path> cache_dir();

// <config dir>/velto, created (with any missing parents) mode 0700 because it holds
// credentials; an existing directory is left as it is. Throws velto::Error "cannot determine
// config directory" without a config dir, or the file system's error when it cannot be made.
std::filesystem::path velto_config_dir();

// The system temporary directory: TMPDIR when it is an absolute path to an existing directory
// (a link to one counts), else the per-user temporary directory that macOS reports, else /tmp
// (neither checked). Costs one stat of TMPDIR.
std::filesystem::path system_temp_dir();

// Creates dir and any missing parents with `mode` (before the umask). An existing directory,
// or a symbolic link to one, is accepted. Throws velto::Error on failure.
void create_dirs(const std::filesystem::path& dir, unsigned mode);

namespace detail {
// The XDG rule: the variable's value when present and absolute, else home/fallback.
std::optional<std::filesystem::path> xdg_dir(const char* value,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::filesystem::path& fallback);
}  // namespace detail

}  // namespace velto::platform

#pragma once
// Per-scope history data of atuin and zoxide, and the atuin configuration the shells use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/config.hpp"

namespace velto::tools {

// The directory name of one history scope: characters other than ASCII letters, digits, ".",
// "-" and "_" become "_", "_" is trimmed at both ends; nothing left, no scope, or a name made
// only of dots (which would climb the directory tree) is "default". A name longer than 64
// characters keeps its first 64, then "-" and 16 hex digits of the scope's SHA-256, so it
// always fits in a directory name.
std::string scope_dir_name(const std::optional<std::string>& scope);

// The name a scope's directory had before long names were shortened: scope_dir_name without
// the shortening (longer than 64 characters only for a scope whose name now is shortened).
std::string whole_scope_dir_name(const std::optional<std::string>& scope);

// <workspace>/.velto/users/<scope>/atuin/history.db for a sandboxed shell with a workspace,
// else <tool data dir>/atuin/<scope>/history.db. Creates nothing; throws velto::Error when
// the data directory is needed and unknown.
std::filesystem::path atuin_history_db_path(const std::optional<std::filesystem::path>& workspace,
                                            const std::optional<std::string>& scope,
                                            bool sandboxed);

// <workspace>/.velto/users/<scope>/zoxide, else <tool data dir>/zoxide/<scope>.
std::filesystem::path zoxide_data_dir(const std::optional<std::filesystem::path>& workspace,
                                      const std::optional<std::string>& scope, bool sandboxed);

// The eleven lines of config.toml: filter_mode, style and search_mode from the stored atuin
// settings, else <home>/.config/atuin/config.toml (home: the user's when not given), else the
// defaults; each checked against atuin's fixed values (an invalid one gives the default).
// Synchronisation is off; every value is written as an escaped TOML string.
std::string render_atuin_config(const ToolConfig& config, const std::filesystem::path& db_path,
                                const std::optional<std::filesystem::path>& home = std::nullopt);

// `text` as a TOML basic string, quotes included.
std::string toml_string(std::string_view text);

}  // namespace velto::tools

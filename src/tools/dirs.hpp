#pragma once
// Where the tool manager keeps its files: the settings file, the data directory with the bin
// directory of managed binaries, and the PATH lookups that detection relies on.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::tools {

// $VELTO_CONFIG_DIR/tools.json when the variable is valid UTF-8 and not blank (trimmed),
// else <user config dir>/velto/tools.json. Throws velto::Error when no user config directory
// can be determined (no home directory): there is no shared fallback location.
std::filesystem::path tool_config_path();

// $VELTO_DATA_DIR itself when valid UTF-8 and not blank (trimmed), else <user data dir>/velto.
// Throws velto::Error when no user data directory can be determined. Creates nothing; the
// environment is read anew on every call.
std::filesystem::path velto_data_dir();

// velto_data_dir()/bin, where managed tool binaries live. Throws like velto_data_dir().
std::filesystem::path velto_bin_dir();

// True when a directory of this process's PATH holds a regular file (links followed) named
// `program`. Empty PATH components are skipped, never meaning the current directory; an
// unset or non-UTF-8 PATH finds nothing. Whether the file is executable is not examined.
bool find_in_path(std::string_view program);

// The file find_in_path finds: the first such regular file along PATH; with `executable`, the
// first such file that is executable (one that is not, earlier on PATH, is passed over, as a
// shell and `which` pass it over).
std::optional<std::filesystem::path> locate_in_path(std::string_view program,
                                                    bool executable = false);

// True when the bin directory holds `program` as a regular file (links followed) or as a
// symbolic link, dangling or not. False when there is no bin directory.
bool is_in_velto_bin(std::string_view program);

}  // namespace velto::tools

#pragma once
// Paths the main flow derives from the running process: the repository it runs in and its own
// executable.
#include <optional>
#include <string>

namespace velto {

// The directory that holds the common git directory of the repository around the current
// directory (the main checkout's top, also from a linked worktree), canonical; outside a
// repository, or when git fails or runs longer than 5 seconds, the current directory; nothing
// when that cannot be read as UTF-8 text either. Blocks while git runs.
std::optional<std::string> git_common_dir();

// The path of the running executable as the system reports it; "velto" when it cannot.
std::string current_exe_path();

}  // namespace velto

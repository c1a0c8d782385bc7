#pragma once
// The running program's own file, as the system reports it: where a self-update writes the new
// program and what a child session is started from.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/fd.hpp"

namespace velto::platform {

// The path of the running program's file (Linux: the target of /proc/self/exe; macOS: the
// loader's executable path). Throws velto::Error "<source>: <cause>" when the system cannot
// say.
std::filesystem::path executable_path();

#if !defined(__APPLE__)
// The program file of process `pid` as executable_path() names its own; nothing when the
// system does not say (no such process, not ours).
std::optional<std::filesystem::path> executable_path_of(pid_t pid);
#endif

// executable_path() as text, or "velto" (found on PATH) when the system cannot say: for
// starting helpers, where a guess beats failing.
std::string current_executable();

// The running program's own file, opened without being read (O_PATH, close-on-exec): it keeps
// naming that file after a self-update put another in its place. Empty when the system cannot
// say.
util::OwnedFd open_running_executable();

#if !defined(__APPLE__)
// Copies the running program's file (`program`, as open_running_executable opened it) to `to`,
// a new file (never one already there, never through a link) left with mode 0500, and returns
// the copy opened as open_running_executable opens the program. `to` must lie in a directory
// nobody else may write. Throws velto::Error "copying the program to <to>: <cause>"; a partial
// copy is removed. Blocking file work.
util::OwnedFd copy_running_executable(int program, const std::filesystem::path& to);
#endif

// Whether `path` still names the file this process was started from: false once that file
// was deleted or another was put in its place (Linux then reports the old path, with
// " (deleted)" behind it). True where the system offers no way to tell.
bool is_running_executable(const std::filesystem::path& path);

}  // namespace velto::platform

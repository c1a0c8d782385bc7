#pragma once
// Running a sandboxed shell inside bubblewrap on Linux: the view of the file system built from
// the same rule list as the other confinements, in new mount and PID namespaces, and the
// choice between bubblewrap and the Landlock fallback that a session makes once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_confinement.hpp"

namespace velto::sandbox {

// bwrap's command line up to and including "--"; the shell's own argv follows it. `system`
// are the fixed system rules, `shell` the workspace and extras (see apply.hpp): readable
// rules become read-only binds and writable ones binds, a rule path that is a symbolic link
// on the host is bound where it leads and made a link; /dev, /proc and /tmp are private
// (a new devpts, the new PID namespace's proc, an empty writable tmpfs), nothing else of the
// host is visible, the network is shared, and everything ends with its parent. A path is
// mounted before anything beneath it, so a read-only rule never hides a writable one below
// it; of two rules for the same path the later one holds. A shell rule with a descriptor is
// bound from it (--bind-fd, --ro-bind-fd; bwrap must inherit it and closes it once bound).
std::vector<std::string> bwrap_command(const std::string& bwrap,
                                       const std::vector<platform::FsRule>& system,
                                       const std::vector<platform::FsRule>& shell);

// How a session confines its sandboxed shells on this system.
struct SandboxLayer {
  std::optional<std::string> bwrap;    // bwrap's path: shells run inside it
  std::optional<std::string> warning;  // what the Landlock fallback lacks, for standard error
};

// Chooses from a PATH value: bwrap when it is there and can make namespaces, else the
// Landlock fallback with its warning (none when Landlock is missing too: shells then fail
// with "sandbox_init failed: ...", or on macOS where Seatbelt confines).
SandboxLayer choose_sandbox_layer(std::string_view path_value);

// The layer of this session's shells: none (the fallback) until fix_session_layer ran.
const SandboxLayer& session_layer();
// Chooses from the program's PATH, once: later calls keep the first choice. Blocking.
const SandboxLayer& fix_session_layer();

}  // namespace velto::sandbox

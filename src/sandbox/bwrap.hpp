#pragma once
// Running a sandboxed shell inside bubblewrap on Linux: the view of the file system built from
// the same rule list as the other confinements, in new mount, PID and IPC namespaces, and the
// choice a session makes once of how its sandboxed shells are confined.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_confinement.hpp"
#include "util/fd.hpp"

namespace velto::sandbox {

// What bubblewrap shows of the host.
enum class BwrapView {
  // The whole tree read-only, with Landlock applied inside (see stage.hpp) to refuse what the
  // rules do not allow: a refused path looks refused (EACCES, EROFS), not missing, and its
  // metadata stays visible. /run is hidden, as it holds the sockets of the user's session and
  // of the system's services.
  whole_tree,
  // Only the rules' paths (where Landlock is missing): everything else is not there at all.
  allowed_only,
};

// bwrap's options, up to but not including "--chdir" and "--". `system` are the fixed system
// rules, `shell` the workspace and extras (see apply.hpp). In both views /dev, /proc and /tmp
// are private (a new devpts, the new PID namespace's proc with /proc/sys read-only, an empty
// writable tmpfs), the network is shared and everything ends with its parent. Writable rules
// become binds; in the whole-tree view readable rules are bound only beneath the private /tmp
// and /run (elsewhere the tree shows them already), in the other view every readable rule is a
// read-only bind. A rule path that is a symbolic link on the host is bound where it leads and
// made a link; a rule with a descriptor is bound from it (--bind-fd, --ro-bind-fd; bwrap must
// inherit it and closes it once bound). A path is mounted before anything beneath it, so a
// read-only rule never hides a writable one below it; of two rules for one path the later
// holds. Each of `hidden` (canonical, holding no rule's path) that the view would show is
// covered: a directory by an empty read-only one nobody may enter, anything else by an empty
// device, so that no name in it can be seen, watched or read.
std::vector<std::string> bwrap_command(const std::string& bwrap,
                                       const std::vector<platform::FsRule>& system,
                                       const std::vector<platform::FsRule>& shell, BwrapView view,
                                       const std::vector<std::filesystem::path>& hidden = {});

// The program as sandboxed shells run it: what a sandboxed shell's `velto` wrapper runs, so its
// file is shown and executable in every sandbox, and, in bubblewrap's whole-tree view, what
// confines the shell inside the view before becoming it. A session's is a private copy of the
// running program (see fix_session_layer): bubblewrap binds a file by a name that must still
// be there, and a self-update takes the program's own name away.
struct SandboxProgram {
  std::string path;
  std::shared_ptr<const util::OwnedFd> file;  // opened without being read, close-on-exec
};

// How a session confines its sandboxed shells on this system.
struct SandboxLayer {
  std::optional<std::string> bwrap;  // bwrap's path: shells run inside it
  BwrapView view = BwrapView::allowed_only;
  std::optional<SandboxProgram> program;
  // Why no sandboxed shell may start here; each one then fails with it.
  std::optional<std::string> refusal;
  std::optional<std::string> warning;  // what the layer lacks, for standard error, once
};

// Chooses from a PATH value: bwrap when it is there and can make namespaces (with the
// whole-tree view where Landlock and the program are there too), else the Landlock fallback
// with its warning, except for root: a process of root's confined by Landlock alone could
// still reach every other process and terminal of the machine, so root's sandboxed shells are
// refused without bwrap. None of these where Landlock is missing too (shells then fail with
// "sandbox_init failed: ..."), or on macOS, where Seatbelt confines.
SandboxLayer choose_sandbox_layer(std::string_view path_value,
                                  std::optional<SandboxProgram> program, bool as_root);

// The running program as a sandbox shows it; nothing when the system cannot say where it is.
std::optional<SandboxProgram> running_program();

// The running program copied to "velto" in `dir` (platform::copy_running_executable), which
// must be a directory nobody else may write. Linux only: elsewhere, and when the copy cannot be
// made (with why in `why_not`), nothing.
std::optional<SandboxProgram> private_copy(const SandboxProgram& program,
                                           const std::filesystem::path& dir, std::string& why_not);

// The layer of this session's shells: none (the fallback) until fix_session_layer ran.
const SandboxLayer& session_layer();
// Chooses from the program's PATH, once: later calls keep the first choice. A layer that runs
// shells gets the private copy of the program in the directory `program_dir` gives (one of the
// session's own, kept until it ends); without it (the directory or the copy cannot be made)
// the program's own file stays, and the warning says that a later update of that file may
// keep new sandboxed shells from starting. Blocking.
const SandboxLayer& fix_session_layer(const std::function<std::filesystem::path()>& program_dir);

}  // namespace velto::sandbox

#pragma once
// Confining a shell to its workspace: prepared in the parent, applied in the forked child
// before exec, so the shell and everything it starts stay confined.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_confinement.hpp"
#include "sandbox/bwrap.hpp"
#include "util/fd.hpp"

namespace velto::sandbox {

// An extra path that lies where the sandboxed shell can write, opened as it was checked (see
// without_planted_links): its rule carries the descriptor, so that a link the shell swaps in
// afterwards leads nowhere.
struct OpenedPath {
  std::string path;
  bool writable = false;
  util::OwnedFd fd;
};

// Everything the child needs, made before fork.
struct PreparedSandbox {
  platform::FsConfinement confinement;
  // Why no confinement could be made ("invalid sandbox profile: ..."); the child reports it
  // instead of confining itself.
  std::optional<std::string> error;
  // With bubblewrap: its options (without "--chdir" and "--"), which the child execs, followed
  // by "--", `stage` and the shell's argv, instead of confining itself.
  std::vector<std::string> wrapper;
  // In bubblewrap's whole-tree view: the program's command line that confines the shell inside
  // the view and then execs it (see stage.hpp), up to and including its "--".
  std::vector<std::string> stage;
  // The extras as they were reached without links, whose descriptors the rules carry (bound by
  // the wrapper, or used by the confinement): open until this is destroyed, and close-on-exec
  // (for the wrapper, until apply_prepared_sandbox clears that in the child).
  std::vector<OpenedPath> opened;
  // The descriptors `stage` names (its program and its rules' paths): like `opened`, inherited
  // by the wrapper only.
  std::vector<util::OwnedFd> stage_fds;

  // Every descriptor the child keeps open for its confinement, the wrapper and the stage.
  std::vector<int> kept_fds() const;
};

// The rules every confined shell gets: the system directories (and the file resolv.conf
// links to) readable, the terminal devices usable, the per-user temporary directories
// writable. Not the terminals (/dev/pts: the shell's own one is given apart), nor the shared
// memory of /dev/shm, which are the host's outside bubblewrap.
std::vector<platform::FsRule> system_rules();

// What bubblewrap makes private to the shell, which it may use as it likes there: /tmp, the
// terminals of its own devpts and /dev/shm.
std::vector<platform::FsRule> private_view_rules();

// The rules of one shell: the workspace (canonical, and as given when that differs) read-only
// or read-write, then the read-write extras and the read-only extras.
std::vector<platform::FsRule> shell_rules(const std::filesystem::path& workspace,
                                          const std::vector<std::filesystem::path>& rw_paths,
                                          const std::vector<std::filesystem::path>& ro_paths,
                                          bool read_only);

// The rules without those another rule already grants (a path beneath a directory rule that
// allows at least as much, by components): a workspace's own directory allowed again needs no
// rule, and in bubblewrap no mount of its own, which would keep the shell from removing or
// renaming it.
std::vector<platform::FsRule> without_covered(std::vector<platform::FsRule> rules);

// The extras without those a sandboxed shell could have redirected: a path beneath the
// workspace or beneath a read-write extra is kept only when it can be reached from there
// without following a symbolic link (one the shell planted would open up its target); a
// skipped path is logged as a warning. Each kept path beneath them is held open as it was
// reached, from the highest such place, so that nothing the shell swaps in later redirects it.
struct ExtraPaths {
  std::vector<std::filesystem::path> rw_paths;
  std::vector<std::filesystem::path> ro_paths;
  std::vector<OpenedPath> opened;
};
ExtraPaths without_planted_links(const std::filesystem::path& workspace,
                                 std::vector<std::filesystem::path> rw_paths,
                                 std::vector<std::filesystem::path> ro_paths);

// Whether `path` lies below the workspace (in either form) or below one of `rw_paths` (places a
// sandboxed shell can write) and cannot be reached from there without following a symbolic
// link, which that shell could have planted. Blocking.
bool through_planted_link(const std::filesystem::path& path, const std::filesystem::path& workspace,
                          const std::vector<std::filesystem::path>& rw_paths);

// The extras pass through without_planted_links first; the rule of each opened one carries its
// descriptor; the layer's program is readable and executable; covered rules are dropped. With
// the layer's bwrap the shell runs inside bubblewrap (the wrapper is set, and in the whole-tree
// view the stage), else the process confines itself with system_rules followed by the shell's
// rules. A layer's refusal becomes the error. bubblewrap's view leaves out the `hidden` places
// (see bwrap_command); the other layers cannot hide anything.
PreparedSandbox prepare_sandbox(const std::filesystem::path& workspace,
                                const std::vector<std::filesystem::path>& rw_paths,
                                const std::vector<std::filesystem::path>& ro_paths, bool read_only,
                                const SandboxLayer& layer = {},
                                const std::vector<std::filesystem::path>& hidden = {});

// How the lines begin that a shell child writes when it fails before its program runs: the
// child set-up's own (terminal/child_setup.cpp) and the confinement's. The denial detector
// (denial.hpp) passes over such lines.
inline constexpr std::string_view child_failure_prefix = "velto: child process failed: ";
inline constexpr std::string_view apply_failure_prefix = "velto: sandbox apply failed: ";

// For the shell child between fork and exec (on Linux it only makes system calls): confines
// the process (nothing to do with a wrapper, which confines the shell it runs) and returns 0, or
// writes "velto: sandbox apply failed: <error>\n" on standard error and returns EPERM; the shell
// must then not start.
int apply_prepared_sandbox(const PreparedSandbox& prepared) noexcept;

// Prepares and applies in one go, in a process that runs a single thread: nothing, or the
// error text ("invalid sandbox profile: ...", "sandbox_init failed: ...").
std::optional<std::string> apply_sandbox(const std::filesystem::path& workspace,
                                         const std::vector<std::filesystem::path>& rw_paths,
                                         const std::vector<std::filesystem::path>& ro_paths,
                                         bool read_only);

}  // namespace velto::sandbox

#pragma once
// Confining a shell to its workspace: prepared in the parent, applied in the forked child
// before exec, so the shell and everything it starts stay confined.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_confinement.hpp"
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
  // With bubblewrap: its command line up to "--", which the child execs with the shell's argv
  // after it instead of confining itself.
  std::vector<std::string> wrapper;
  // The extras as they were reached without links, whose descriptors the rules carry (bound by
  // the wrapper, or used by the confinement): open until this is destroyed, and close-on-exec
  // (for the wrapper, until apply_prepared_sandbox clears that in the child).
  std::vector<OpenedPath> opened;
};

// The rules every confined shell gets: the system directories (and the file resolv.conf
// links to) readable, the terminal devices usable, the per-user temporary directories
// writable.
std::vector<platform::FsRule> system_rules();

// The rules of one shell: the workspace (canonical, and as given when that differs) read-only
// or read-write, then the read-write extras and the read-only extras.
std::vector<platform::FsRule> shell_rules(const std::filesystem::path& workspace,
                                          const std::vector<std::filesystem::path>& rw_paths,
                                          const std::vector<std::filesystem::path>& ro_paths,
                                          bool read_only);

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

// The extras pass through without_planted_links first; the rule of each opened one carries its
// descriptor. With `bwrap` (its path) the shell runs inside bubblewrap (the wrapper is set),
// else the process confines itself with system_rules followed by shell_rules.
PreparedSandbox prepare_sandbox(const std::filesystem::path& workspace,
                                const std::vector<std::filesystem::path>& rw_paths,
                                const std::vector<std::filesystem::path>& ro_paths, bool read_only,
                                const std::optional<std::string>& bwrap = std::nullopt);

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

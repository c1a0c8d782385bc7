#pragma once
// Confining a shell to its workspace: prepared in the parent, applied in the forked child
// before exec, so the shell and everything it starts stay confined.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_confinement.hpp"

namespace velto::sandbox {

// Everything the child needs, made before fork.
struct PreparedSandbox {
  platform::FsConfinement confinement;
  // Why no confinement could be made ("invalid sandbox profile: ..."); the child reports it
  // instead of confining itself.
  std::optional<std::string> error;
};

// The file-system rules of the profile, for systems that enforce a rule list: the system
// directories readable, the terminal devices usable, the per-user temporary directories
// writable, the workspace (canonical, and as given when that differs) read-only or
// read-write, then the read-write extras and the read-only extras.
std::vector<platform::FsRule> confinement_rules(const std::filesystem::path& workspace,
                                                const std::vector<std::filesystem::path>& rw_paths,
                                                const std::vector<std::filesystem::path>& ro_paths,
                                                bool read_only);

PreparedSandbox prepare_sandbox(const std::filesystem::path& workspace,
                                const std::vector<std::filesystem::path>& rw_paths,
                                const std::vector<std::filesystem::path>& ro_paths, bool read_only);

// For the shell child between fork and exec (on Linux it only makes system calls): confines
// the process and returns 0, or writes "velto: sandbox apply failed: <error>\n" on standard
// error and returns EPERM; the shell must then not start.
int apply_prepared_sandbox(const PreparedSandbox& prepared) noexcept;

// Prepares and applies in one go, in a process that runs a single thread: nothing, or the
// error text ("invalid sandbox profile: ...", "sandbox_init failed: ...").
std::optional<std::string> apply_sandbox(const std::filesystem::path& workspace,
                                         const std::vector<std::filesystem::path>& rw_paths,
                                         const std::vector<std::filesystem::path>& ro_paths,
                                         bool read_only);

}  // namespace velto::sandbox

#pragma once
// The operating system's confinement of the current process: Seatbelt's sandbox_init on macOS,
// Landlock elsewhere on Linux. Both are prepared in the parent and applied in a forked child
// before exec. On Linux the confinement also keeps the process from reaching out of its view
// by other roads than file paths, where the kernel can: signals and abstract unix sockets
// outside the confined processes, and typing into its terminal (TIOCSTI).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

enum class FsAccess : std::uint8_t {
  ReadExecute,  // read files, list directories, execute
  Device,       // read and write files, device control requests (terminals, /dev/null)
  Full,         // everything: create, write, remove, rename, truncate
};

// Access to `path` and, for a directory, to everything beneath it.
struct FsRule {
  std::string path;
  FsAccess access;
  int fd = -1;  // when open: `path` as it was reached without links, used in its place
};

struct FsConfinement {
  std::string profile;  // Seatbelt profile text, used on macOS
  // The same rules for Landlock; a missing path is skipped. The terminal on standard input,
  // when it is one, is always usable like a device rule besides, so that the shell reopens its
  // own terminal (/dev/tty, /dev/stdout) and no other.
  std::vector<FsRule> rules;
};

// Error text of a failed confinement, built without allocating.
class ConfinementError {
 public:
  void append(std::string_view text) noexcept;
  std::string_view view() const noexcept { return {text_, size_}; }

 private:
  char text_[1024] = {};
  std::size_t size_ = 0;
};

// Confines the calling process (and everything it starts) for good. On failure fills `error`
// ("sandbox_init failed: ...") and returns false. With Landlock this only makes system calls,
// so it may run between fork and exec; the Seatbelt call makes its own allocations. Landlock
// also scopes signals and abstract unix sockets to the confined processes where the kernel
// has scopes (ABI 6), and TIOCSTI is refused (EPERM) by a seccomp filter.
bool confine_file_system(const FsConfinement& confinement, ConfinementError& error) noexcept;

// Why this system cannot confine a process; nothing when it can.
std::optional<std::string> fs_confinement_unavailable();

// Whether the confinement also scopes signals and abstract unix sockets here (Linux: Landlock
// ABI 6 or newer).
bool confinement_scopes_processes();

}  // namespace velto::platform

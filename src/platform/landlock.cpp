// File-system confinement with Landlock: Linux's stand-in for Seatbelt.
#if defined(__linux__)

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/detail/seccomp.hpp"
#include "platform/fs_confinement.hpp"

namespace velto::platform {

namespace {

// Rights by the ABI version that introduced them. The last two are newer than some installed
// kernel headers, so their values are spelled out.
constexpr std::uint64_t abi1_rights = (1ULL << 13) - 1;          // EXECUTE .. MAKE_SYM
constexpr std::uint64_t refer_right = LANDLOCK_ACCESS_FS_REFER;  // ABI 2
constexpr std::uint64_t truncate_right = 1ULL << 14;             // ABI 3
constexpr std::uint64_t ioctl_dev_right = 1ULL << 15;            // ABI 5

constexpr std::uint64_t read_execute =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t device_rights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
    truncate_right | ioctl_dev_right;
// The only rights a rule on something other than a directory may carry.
constexpr std::uint64_t file_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | truncate_right |
                                      ioctl_dev_right;

// Scopes (ABI 6): a confined process may signal, and connect to abstract unix sockets of, only
// processes confined with it. Spelled out for older kernel headers.
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;
constexpr long first_abi_with_scopes = 6;

// The ruleset's attributes as the newest kernels read them; older ones take the same bytes
// as long as what they do not know is zero. Network rights (ABI 4) stay unhandled: the network
// is open, as under Seatbelt's profile.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// Every file-system right the running ABI knows.
std::uint64_t handled_rights(long abi) noexcept {
  std::uint64_t rights = abi1_rights;
  if (abi >= 2) rights |= refer_right;
  if (abi >= 3) rights |= truncate_right;
  if (abi >= 5) rights |= ioctl_dev_right;
  return rights;
}

std::uint64_t rights_of(FsAccess access, std::uint64_t handled) noexcept {
  switch (access) {
    case FsAccess::ReadExecute:
      return read_execute & handled;
    case FsAccess::Device:
      return device_rights & handled;
    case FsAccess::Full:
      break;
  }
  return handled;
}

long abi_version() noexcept {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

std::string_view describe(int error_number) noexcept {
#if defined(__GLIBC__)
  if (const char* text = strerrordesc_np(error_number)) return text;
#endif
  (void)error_number;
  return "system error";
}

bool fail(ConfinementError& error, std::string_view step, int error_number) noexcept {
  error.append("sandbox_init failed: Landlock unavailable: ");
  error.append(step);
  error.append(": ");
  error.append(describe(error_number));
  return false;
}

// A path that cannot be reached opens nothing up; anything else is a failure.
bool skippable(int error_number) noexcept {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == EACCES ||
         error_number == ELOOP || error_number == ENAMETOOLONG;
}

// The terminal on standard input, as a device rule: fd 0 names it whatever path leads there.
bool add_own_terminal(int ruleset, std::uint64_t handled, ConfinementError& error) noexcept {
  if (::isatty(STDIN_FILENO) != 1) return true;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights_of(FsAccess::Device, handled) & file_rights;
  beneath.parent_fd = STDIN_FILENO;
  if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
    return fail(error, "landlock_add_rule for the terminal", errno);
  }
  return true;
}

bool add_rules(int ruleset, const FsConfinement& confinement, std::uint64_t handled,
               ConfinementError& error) noexcept {
  if (!add_own_terminal(ruleset, handled, error)) return false;
  for (const FsRule& rule : confinement.rules) {
    // A path opened already is not looked up again: a link swapped in since is not followed.
    const int fd = rule.fd >= 0 ? fcntl(rule.fd, F_DUPFD_CLOEXEC, 0)
                                : open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (skippable(errno)) continue;
      return fail(error, "opening a sandbox path", errno);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return fail(error, "opening a sandbox path", err);
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights_of(rule.access, handled);
    if (!S_ISDIR(st.st_mode)) beneath.allowed_access &= file_rights;
    beneath.parent_fd = fd;
    const long added =
        beneath.allowed_access == 0
            ? 0
            : syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    const int err = errno;
    close(fd);
    if (added != 0) return fail(error, "landlock_add_rule", err);
  }
  return true;
}

}  // namespace

bool confine_file_system(const FsConfinement& confinement, ConfinementError& error) noexcept {
  const long abi = abi_version();
  if (abi < 0) return fail(error, "checking the Landlock ABI version", errno);

  RulesetAttr attr;
  attr.handled_access_fs = handled_rights(abi);
  if (abi >= first_abi_with_scopes) attr.scoped = scope_abstract_unix_socket | scope_signal;
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return fail(error, "landlock_create_ruleset", errno);
  const int fd = static_cast<int>(ruleset);

  bool ok = add_rules(fd, confinement, attr.handled_access_fs, error);
  // Without it an unprivileged process may not restrict itself, and a set-user-id program
  // could not be trusted to keep the restriction anyway.
  if (ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    ok = fail(error, "setting no_new_privs", errno);
  }
  if (ok && syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
    ok = fail(error, "landlock_restrict_self", errno);
  }
  close(fd);
  if (ok) {
    if (const int err = refuse_terminal_injection(); err != 0) {
      ok = fail(error, "refusing TIOCSTI with seccomp", err);
    }
  }
  return ok;
}

bool confinement_scopes_processes() { return abi_version() >= first_abi_with_scopes; }

std::optional<std::string> fs_confinement_unavailable() {
  if (abi_version() >= 0) return std::nullopt;
  const int err = errno;
  return fmt::format("Landlock unavailable: {}", describe(err));
}

}  // namespace velto::platform

#endif

#include "sandbox/apply.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "log/logging.hpp"
#include "platform/no_links.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/profile.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;
using platform::FsAccess;
using platform::FsRule;

namespace {

const log::Logger& logger() { return log::logger_of<"velto::sandbox">(); }

struct FixedRule {
  std::string_view path;
  FsAccess access;
};

// The profile's fixed part as a rule list. A rule covers everything beneath its path, so the
// profile's literal "/" has no equivalent and is left out. Linux keeps in /lib64 and friends
// what macOS keeps in /usr/lib, in /proc and /sys what Seatbelt's sysctl and process
// operations give, and in /dev/shm what its ipc operations give; /dev/pts holds the
// terminals that macOS names /dev/ttys*.
constexpr FixedRule fixed_rules[] = {
    {"/usr", FsAccess::ReadExecute},          {"/bin", FsAccess::ReadExecute},
    {"/sbin", FsAccess::ReadExecute},         {"/lib", FsAccess::ReadExecute},
    {"/etc", FsAccess::ReadExecute},          {"/dev", FsAccess::ReadExecute},
    {"/private/etc", FsAccess::ReadExecute},  {"/private/var/db", FsAccess::ReadExecute},
    {"/System", FsAccess::ReadExecute},       {"/Library", FsAccess::ReadExecute},
    {"/Applications", FsAccess::ReadExecute}, {"/var", FsAccess::ReadExecute},
    {"/private/var", FsAccess::ReadExecute},  {"/usr/local", FsAccess::ReadExecute},
    {"/opt/homebrew", FsAccess::ReadExecute}, {"/opt/local", FsAccess::ReadExecute},
    {"/nix", FsAccess::ReadExecute},          {"/lib64", FsAccess::ReadExecute},
    {"/lib32", FsAccess::ReadExecute},        {"/libx32", FsAccess::ReadExecute},
    {"/proc", FsAccess::ReadExecute},         {"/sys", FsAccess::ReadExecute},
    {"/dev/tty", FsAccess::Device},           {"/dev/pts", FsAccess::Device},
    {"/dev/ptmx", FsAccess::Device},          {"/dev/null", FsAccess::Device},
    {"/dev/zero", FsAccess::Device},          {"/dev/urandom", FsAccess::Device},
    {"/dev/random", FsAccess::Device},        {"/dev/shm", FsAccess::Full},
    {"/var/folders", FsAccess::Full},         {"/private/var/folders", FsAccess::Full},
};

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int report_failure(std::string_view error) noexcept {
  write_all(STDERR_FILENO, "velto: sandbox apply failed: ");
  write_all(STDERR_FILENO, error);
  write_all(STDERR_FILENO, "\n");
  return EPERM;
}

}  // namespace

std::vector<FsRule> system_rules() {
  std::vector<FsRule> rules;
  for (const auto& rule : fixed_rules) rules.push_back({std::string(rule.path), rule.access});
  // Name resolution reads the file that resolv.conf often links to, outside /etc (in /run).
  std::error_code error;
  if (fs::is_symlink("/etc/resolv.conf", error)) {
    const fs::path target = fs::canonical("/etc/resolv.conf", error);
    if (!error) rules.push_back({target.native(), FsAccess::ReadExecute});
  }
  return rules;
}

std::vector<FsRule> shell_rules(const fs::path& workspace, const std::vector<fs::path>& rw_paths,
                                const std::vector<fs::path>& ro_paths, bool read_only) {
  std::vector<FsRule> rules;
  const FsAccess workspace_access = read_only ? FsAccess::ReadExecute : FsAccess::Full;
  const fs::path canonical = canonical_or_given(workspace);
  rules.push_back({canonical.native(), workspace_access});
  if (canonical.native() != workspace.native()) {
    rules.push_back({workspace.native(), workspace_access});
  }
  for (const auto& path : rw_paths) rules.push_back({path.native(), FsAccess::Full});
  for (const auto& path : ro_paths) rules.push_back({path.native(), FsAccess::ReadExecute});
  return rules;
}

namespace {

// Each opened extra stands in for its path in the first rule of that path and access.
void use_opened(std::vector<FsRule>& rules, const std::vector<OpenedPath>& opened) {
  for (const OpenedPath& extra : opened) {
    for (FsRule& rule : rules) {
      if (rule.fd < 0 && rule.path == extra.path &&
          (rule.access == FsAccess::Full) == extra.writable) {
        rule.fd = extra.fd.get();
        break;
      }
    }
  }
}

}  // namespace

ExtraPaths without_planted_links(const fs::path& workspace, std::vector<fs::path> rw_paths,
                                 std::vector<fs::path> ro_paths) {
  // Where the shell can write: the workspace (even a read-only one may have been written by
  // an earlier shell) in both forms, and the read-write extras.
  std::vector<fs::path> writable = {workspace.lexically_normal(),
                                    canonical_or_given(workspace).lexically_normal()};
  for (const auto& path : rw_paths) writable.push_back(path.lexically_normal());
  ExtraPaths kept;
  const auto reachable = [&](const fs::path& path, bool rw) {
    const fs::path normal = path.lexically_normal();
    OpenedPath opened{path.native(), rw, {}};
    std::size_t walked = 0;  // the longest walk starts at the highest place, and covers the rest
    for (const fs::path& top : writable) {
      const fs::path relative = normal.lexically_relative(top);
      if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
      util::OwnedFd fd;
      if (const int error = platform::reach_without_links(top, relative, &fd); error != 0) {
        if (error == ELOOP) {
          log::warn(logger(), "sandbox path passes through a symbolic link, skipped",
                    {{"path", path}, {"below", top}});
        }
        return false;
      }
      if (relative.native().size() > walked) {
        walked = relative.native().size();
        opened.fd = std::move(fd);
      }
    }
    if (opened.fd) kept.opened.push_back(std::move(opened));
    return true;
  };
  for (auto& path : rw_paths) {
    if (reachable(path, true)) kept.rw_paths.push_back(std::move(path));
  }
  for (auto& path : ro_paths) {
    if (reachable(path, false)) kept.ro_paths.push_back(std::move(path));
  }
  return kept;
}

PreparedSandbox prepare_sandbox(const fs::path& workspace, const std::vector<fs::path>& rw_paths,
                                const std::vector<fs::path>& ro_paths, bool read_only,
                                const std::optional<std::string>& bwrap) {
  ExtraPaths extras = without_planted_links(workspace, rw_paths, ro_paths);
  const auto& rw = extras.rw_paths;
  const auto& ro = extras.ro_paths;
  PreparedSandbox prepared;
  prepared.confinement.profile = build_sbpl_profile(workspace, rw, ro, read_only);
  // Every path is in the profile, so this catches a NUL byte in any of them.
  if (const auto nul = prepared.confinement.profile.find('\0'); nul != std::string::npos) {
    prepared.error = fmt::format(
        "invalid sandbox profile: nul byte found in provided data at position: {}", nul);
    return prepared;
  }
  std::vector<FsRule> shell = shell_rules(workspace, rw, ro, read_only);
  use_opened(shell, extras.opened);
  if (bwrap) {
    prepared.wrapper = bwrap_command(*bwrap, system_rules(), shell);
  } else {
    prepared.confinement.rules = system_rules();
    prepared.confinement.rules.insert(prepared.confinement.rules.end(), shell.begin(), shell.end());
  }
  prepared.opened = std::move(extras.opened);
  return prepared;
}

int apply_prepared_sandbox(const PreparedSandbox& prepared) noexcept {
  if (prepared.error) return report_failure(*prepared.error);
  if (!prepared.wrapper.empty()) {
    // bwrap, exec'd next, binds these by number.
    for (const OpenedPath& opened : prepared.opened) {
      if (::fcntl(opened.fd.get(), F_SETFD, 0) != 0) {
        return report_failure("passing a sandbox path to bubblewrap: descriptor not open");
      }
    }
    return 0;
  }
  platform::ConfinementError error;
  if (!platform::confine_file_system(prepared.confinement, error)) {
    return report_failure(error.view());
  }
  return 0;
}

std::optional<std::string> apply_sandbox(const fs::path& workspace,
                                         const std::vector<fs::path>& rw_paths,
                                         const std::vector<fs::path>& ro_paths, bool read_only) {
  const PreparedSandbox prepared = prepare_sandbox(workspace, rw_paths, ro_paths, read_only);
  if (prepared.error) return prepared.error;
  platform::ConfinementError error;
  if (!platform::confine_file_system(prepared.confinement, error)) {
    return std::string(error.view());
  }
  return std::nullopt;
}

}  // namespace velto::sandbox

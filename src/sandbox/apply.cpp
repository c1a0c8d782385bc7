#include "sandbox/apply.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "log/logging.hpp"
#include "platform/no_links.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/stage.hpp"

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
// what macOS keeps in /usr/lib, and in /proc and /sys what Seatbelt's sysctl and process
// operations give. The terminals macOS names /dev/ttys* are /dev/pts here, every terminal of
// the machine: a shell gets only its own (see FsConfinement::rules), unless bubblewrap
// gave it a devpts of its own.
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
    {"/dev/tty", FsAccess::Device},           {"/dev/null", FsAccess::Device},
    {"/dev/zero", FsAccess::Device},          {"/dev/urandom", FsAccess::Device},
    {"/dev/random", FsAccess::Device},        {"/var/folders", FsAccess::Full},
    {"/private/var/folders", FsAccess::Full},
};

// Inside bubblewrap these are the shell's own.
constexpr FixedRule private_rules[] = {
    {"/tmp", FsAccess::Full},
    {"/dev/pts", FsAccess::Device},
    {"/dev/ptmx", FsAccess::Device},
    {"/dev/shm", FsAccess::Full},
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
  write_all(STDERR_FILENO, apply_failure_prefix);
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

std::vector<FsRule> private_view_rules() {
  std::vector<FsRule> rules;
  for (const auto& rule : private_rules) rules.push_back({std::string(rule.path), rule.access});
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

// Whether a rule with access `outer` grants everything one with `inner` does.
bool grants(FsAccess outer, FsAccess inner) { return outer == inner || outer == FsAccess::Full; }

// True for `path` itself and everything beneath it, compared by components.
bool beneath_or_at(const fs::path& path, const fs::path& top) {
  const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

bool is_directory(const FsRule& rule) {
  struct stat st {};
  return rule.fd >= 0 ? ::fstat(rule.fd, &st) == 0 && S_ISDIR(st.st_mode)
                      : ::stat(rule.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<FsRule> without_covered(std::vector<FsRule> rules) {
  std::vector<bool> directory(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) directory[i] = is_directory(rules[i]);
  std::vector<bool> covered(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::size_t j = 0; j < rules.size() && !covered[i]; ++j) {
      if (j == i || !directory[j] || !grants(rules[j].access, rules[i].access)) continue;
      if (!beneath_or_at(rules[i].path, rules[j].path)) continue;
      // Of two equal rules one stays: the first.
      covered[i] = !(beneath_or_at(rules[j].path, rules[i].path) &&
                     rules[i].access == rules[j].access && i < j);
    }
  }
  std::vector<FsRule> kept;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!covered[i]) kept.push_back(std::move(rules[i]));
  }
  return kept;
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

namespace {

// Where the shell can write: the workspace (even a read-only one may have been written by an
// earlier shell) in both forms, and the read-write extras.
std::vector<fs::path> writable_places(const fs::path& workspace,
                                      const std::vector<fs::path>& rw_paths) {
  std::vector<fs::path> writable = {workspace.lexically_normal(),
                                    canonical_or_given(workspace).lexically_normal()};
  for (const auto& path : rw_paths) writable.push_back(path.lexically_normal());
  return writable;
}

// `path` below `top`, or nothing when it is not below it.
std::optional<fs::path> below(const fs::path& normal, const fs::path& top) {
  fs::path relative = normal.lexically_relative(top);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

bool through_planted_link(const fs::path& path, const fs::path& workspace,
                          const std::vector<fs::path>& rw_paths) {
  const fs::path normal = path.lexically_normal();
  for (const fs::path& top : writable_places(workspace, rw_paths)) {
    const auto relative = below(normal, top);
    if (relative && platform::reach_without_links(top, *relative) == ELOOP) return true;
  }
  return false;
}

ExtraPaths without_planted_links(const fs::path& workspace, std::vector<fs::path> rw_paths,
                                 std::vector<fs::path> ro_paths) {
  const std::vector<fs::path> writable = writable_places(workspace, rw_paths);
  ExtraPaths kept;
  const auto reachable = [&](const fs::path& path, bool rw) {
    const fs::path normal = path.lexically_normal();
    OpenedPath opened{path.native(), rw, {}};
    std::size_t walked = 0;  // the longest walk starts at the highest place, and covers the rest
    for (const fs::path& top : writable) {
      const auto below_top = below(normal, top);
      if (!below_top) continue;
      const fs::path& relative = *below_top;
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

namespace {

// A descriptor for the stage: a duplicate that survives the exec into bwrap (cleared of
// close-on-exec in the child, like the binds'), or nothing when it cannot be made.
util::OwnedFd stage_copy(int fd) { return util::OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// The stage's command line: its program and its rules, each with a descriptor of its own.
void add_stage(PreparedSandbox& prepared, const SandboxProgram& program,
               std::vector<FsRule> rules) {
  util::OwnedFd exe = stage_copy(program.file->get());
  if (!exe) {
    prepared.error = "sandbox_init failed: the program cannot be run inside bubblewrap";
    return;
  }
  for (FsRule& rule : rules) {
    if (rule.fd < 0) continue;
    util::OwnedFd copy = stage_copy(rule.fd);
    if (!copy) {
      prepared.error = "sandbox_init failed: a sandbox path cannot be passed to bubblewrap";
      return;
    }
    rule.fd = copy.get();
    prepared.stage_fds.push_back(std::move(copy));
  }
  prepared.stage = stage_command(exe.get(), rules);
  prepared.stage_fds.push_back(std::move(exe));
}

}  // namespace

PreparedSandbox prepare_sandbox(const fs::path& workspace, const std::vector<fs::path>& rw_paths,
                                const std::vector<fs::path>& ro_paths, bool read_only,
                                const SandboxLayer& layer, const std::vector<fs::path>& hidden) {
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
  if (layer.refusal) {
    prepared.error = "sandbox_init failed: " + *layer.refusal;
    return prepared;
  }
  std::vector<FsRule> shell = shell_rules(workspace, rw, ro, read_only);
  use_opened(shell, extras.opened);
  // The shell's `velto` wrapper runs the program: the file it was started from, at its path
  // (bubblewrap binds it there, which needs the path to be there still).
  struct stat program_path {};
  if (layer.program && layer.program->path.find('\0') == std::string::npos &&
      (!layer.bwrap || ::stat(layer.program->path.c_str(), &program_path) == 0)) {
    if (util::OwnedFd file = stage_copy(layer.program->file->get())) {
      shell.push_back({layer.program->path, FsAccess::ReadExecute, file.get()});
      extras.opened.push_back({layer.program->path, false, std::move(file)});
    }
  }
  shell = without_covered(std::move(shell));
  // What no rule uses any more is not handed on.
  std::erase_if(extras.opened, [&](const OpenedPath& opened) {
    return std::none_of(shell.begin(), shell.end(),
                        [&](const FsRule& rule) { return rule.fd == opened.fd.get(); });
  });
  if (layer.bwrap) {
    prepared.wrapper = bwrap_command(*layer.bwrap, system_rules(), shell, layer.view, hidden);
    if (layer.view == BwrapView::whole_tree && layer.program) {
      std::vector<FsRule> inside = system_rules();
      for (FsRule& rule : private_view_rules()) inside.push_back(std::move(rule));
      inside.insert(inside.end(), shell.begin(), shell.end());
      add_stage(prepared, *layer.program, std::move(inside));
    }
  } else {
    prepared.confinement.rules = system_rules();
    prepared.confinement.rules.insert(prepared.confinement.rules.end(), shell.begin(), shell.end());
  }
  prepared.opened = std::move(extras.opened);
  return prepared;
}

std::vector<int> PreparedSandbox::kept_fds() const {
  std::vector<int> fds;
  for (const OpenedPath& path : opened) fds.push_back(path.fd.get());
  for (const util::OwnedFd& fd : stage_fds) fds.push_back(fd.get());
  return fds;
}

int apply_prepared_sandbox(const PreparedSandbox& prepared) noexcept {
  if (prepared.error) return report_failure(*prepared.error);
  if (!prepared.wrapper.empty()) {
    // bwrap, exec'd next, binds these by number and hands the stage's on.
    for (const OpenedPath& opened : prepared.opened) {
      if (::fcntl(opened.fd.get(), F_SETFD, 0) != 0) {
        return report_failure("passing a sandbox path to bubblewrap: descriptor not open");
      }
    }
    for (const util::OwnedFd& fd : prepared.stage_fds) {
      if (::fcntl(fd.get(), F_SETFD, 0) != 0) {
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

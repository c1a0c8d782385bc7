#include "terminal/child_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "sandbox/apply.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/stage.hpp"
#include "sandbox/workspace.hpp"
#include "shell/runtime_dir.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::terminal {

namespace fs = std::filesystem;

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A value with a NUL byte would reach the shell cut short; leave the variable out instead.
void set_variable(std::vector<std::string>& env, std::string_view name,
                  std::optional<std::string_view> value) {
  if (value && holds_nul(*value)) value.reset();
  velto_core::env_set(env, name, value);
}

// Symbolic names of the error numbers, first name wins where two share a number.
struct ErrnoName {
  int number;
  const char* name;
};
#define VELTO_ERRNO(n) \
  ErrnoName { n, #n }
constexpr ErrnoName errno_names[] = {
    VELTO_ERRNO(EPERM),
    VELTO_ERRNO(ENOENT),
    VELTO_ERRNO(ESRCH),
    VELTO_ERRNO(EINTR),
    VELTO_ERRNO(EIO),
    VELTO_ERRNO(ENXIO),
    VELTO_ERRNO(E2BIG),
    VELTO_ERRNO(ENOEXEC),
    VELTO_ERRNO(EBADF),
    VELTO_ERRNO(ECHILD),
    VELTO_ERRNO(EAGAIN),
    VELTO_ERRNO(ENOMEM),
    VELTO_ERRNO(EACCES),
    VELTO_ERRNO(EFAULT),
    VELTO_ERRNO(EBUSY),
    VELTO_ERRNO(EEXIST),
    VELTO_ERRNO(EXDEV),
    VELTO_ERRNO(ENODEV),
    VELTO_ERRNO(ENOTDIR),
    VELTO_ERRNO(EISDIR),
    VELTO_ERRNO(EINVAL),
    VELTO_ERRNO(ENFILE),
    VELTO_ERRNO(EMFILE),
    VELTO_ERRNO(ENOTTY),
    VELTO_ERRNO(ETXTBSY),
    VELTO_ERRNO(EFBIG),
    VELTO_ERRNO(ENOSPC),
    VELTO_ERRNO(ESPIPE),
    VELTO_ERRNO(EROFS),
    VELTO_ERRNO(EMLINK),
    VELTO_ERRNO(EPIPE),
    VELTO_ERRNO(EDOM),
    VELTO_ERRNO(ERANGE),
    VELTO_ERRNO(EDEADLK),
    VELTO_ERRNO(ENAMETOOLONG),
    VELTO_ERRNO(ENOLCK),
    VELTO_ERRNO(ENOSYS),
    VELTO_ERRNO(ENOTEMPTY),
    VELTO_ERRNO(ELOOP),
    VELTO_ERRNO(ENOMSG),
    VELTO_ERRNO(EIDRM),
    VELTO_ERRNO(ENOSTR),
    VELTO_ERRNO(ENODATA),
    VELTO_ERRNO(ETIME),
    VELTO_ERRNO(ENOSR),
    VELTO_ERRNO(ENOLINK),
    VELTO_ERRNO(EPROTO),
    VELTO_ERRNO(EMULTIHOP),
    VELTO_ERRNO(EBADMSG),
    VELTO_ERRNO(EOVERFLOW),
    VELTO_ERRNO(EILSEQ),
    VELTO_ERRNO(ENOTSOCK),
    VELTO_ERRNO(EDESTADDRREQ),
    VELTO_ERRNO(EMSGSIZE),
    VELTO_ERRNO(EPROTOTYPE),
    VELTO_ERRNO(ENOPROTOOPT),
    VELTO_ERRNO(EPROTONOSUPPORT),
    VELTO_ERRNO(EOPNOTSUPP),
    VELTO_ERRNO(ENOTSUP),
    VELTO_ERRNO(EAFNOSUPPORT),
    VELTO_ERRNO(EADDRINUSE),
    VELTO_ERRNO(EADDRNOTAVAIL),
    VELTO_ERRNO(ENETDOWN),
    VELTO_ERRNO(ENETUNREACH),
    VELTO_ERRNO(ENETRESET),
    VELTO_ERRNO(ECONNABORTED),
    VELTO_ERRNO(ECONNRESET),
    VELTO_ERRNO(ENOBUFS),
    VELTO_ERRNO(EISCONN),
    VELTO_ERRNO(ENOTCONN),
    VELTO_ERRNO(ETIMEDOUT),
    VELTO_ERRNO(ECONNREFUSED),
    VELTO_ERRNO(EHOSTUNREACH),
    VELTO_ERRNO(EALREADY),
    VELTO_ERRNO(EINPROGRESS),
    VELTO_ERRNO(ESTALE),
    VELTO_ERRNO(EDQUOT),
    VELTO_ERRNO(ECANCELED),
    VELTO_ERRNO(EOWNERDEAD),
    VELTO_ERRNO(ENOTRECOVERABLE),
};
#undef VELTO_ERRNO

constexpr std::string_view failure_prefix = sandbox::child_failure_prefix;

// strerror_r is the GNU or the XSI variant depending on the C library.
[[maybe_unused]] std::string description_of(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] std::string description_of(const char* result, const char*) { return result; }

std::string describe(int error_number) {
  char buffer[256] = {};
  return description_of(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

// Built once, in the parent: the child only indexes it.
const std::vector<std::string>& failure_messages() {
  static const std::vector<std::string> table = [] {
    int highest = 0;
    for (const auto& entry : errno_names) highest = std::max(highest, entry.number);
    std::vector<std::string> messages(static_cast<std::size_t>(highest) + 1);
    for (const auto& entry : errno_names) {
      auto& message = messages[static_cast<std::size_t>(entry.number)];
      if (message.empty()) {
        message = fmt::format("{}{}: {}\n", failure_prefix, entry.name, describe(entry.number));
      }
    }
    return messages;
  }();
  return table;
}

const std::string& unknown_failure_message() {
  static const std::string message = fmt::format("{}UnknownErrno: Unknown errno\n", failure_prefix);
  return message;
}

// The C views of a plan, made before fork so the child allocates nothing.
struct ChildExec {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;
  std::vector<char*> script_argv;  // "/bin/sh <candidate> args...", for files without a #! line
  const std::function<int()>* confine = nullptr;
  const char* cwd = nullptr;
  int exec_error = 0;
  int close_limit = 0;
  std::vector<int> kept_fds;  // ascending
};

int open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

ChildExec prepare_exec(const ChildPlan& plan) {
  static char shell_path[] = "/bin/sh";
  ChildExec exec;
  exec.argv = velto_core::c_strings(plan.argv);
  exec.envp = velto_core::c_strings(plan.env);
  for (const auto& candidate : plan.exec_candidates) exec.candidates.push_back(candidate.c_str());
  exec.script_argv.push_back(shell_path);
  exec.script_argv.push_back(nullptr);  // the candidate, filled in by the child
  exec.script_argv.insert(exec.script_argv.end(), exec.argv.begin() + 1, exec.argv.end());
  if (plan.confine) exec.confine = &plan.confine;
  if (plan.cwd) exec.cwd = plan.cwd->c_str();
  exec.exec_error = plan.exec_error;
  exec.close_limit = open_file_limit();
  exec.kept_fds = plan.kept_fds;
  std::sort(exec.kept_fds.begin(), exec.kept_fds.end());
  return exec;
}

// Whether execvp's search tries the next candidate after one failed with `error`.
bool search_goes_on(int error) noexcept {
  switch (error) {
    case EACCES:
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// --- In the child from here on: async-signal-safe calls only. ---

// login_tty's work, without its fall-back that is not async-signal-safe.
int attach_terminal(int slave_fd) noexcept {
  if (setsid() < 0) return errno;
  if (ioctl(slave_fd, TIOCSCTTY, 0) < 0) return errno;
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(slave_fd, fd) < 0) return errno;
  }
  if (slave_fd > 2) close(slave_fd);
  return 0;
}

// Closes `first` up to `last` (both included), or up to `limit` when `last` is beyond it.
void close_between(int first, int last, int limit) noexcept {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
      0) {
    return;
  }
#endif
  for (int fd = first; fd <= last && fd < limit; ++fd) close(fd);
}

// Every descriptor from 3 on, but the kept ones (ascending).
void close_from_3(int limit, const std::vector<int>& kept) noexcept {
  int first = 3;
  for (const int fd : kept) {
    if (fd < first) continue;
    if (fd > first) close_between(first, fd - 1, limit);
    first = fd + 1;
  }
  close_between(first, std::numeric_limits<int>::max(), limit);
}

// execvp's search over the precomputed candidates, with the same error choice: EACCES when
// some candidate was not executable, else the last error.
int exec_program(ChildExec& exec) noexcept {
  if (exec.exec_error != 0) return exec.exec_error;
  int result = ENOENT;
  bool denied = false;
  for (const char* candidate : exec.candidates) {
    execve(candidate, exec.argv.data(), exec.envp.data());
    int error = errno;
    if (error == ENOEXEC) {
      exec.script_argv[1] = const_cast<char*>(candidate);
      execve(exec.script_argv[0], exec.script_argv.data(), exec.envp.data());
      return errno;
    }
    if (!search_goes_on(error)) return error;
    denied = denied || error == EACCES;
    result = error;
  }
  return denied ? EACCES : result;
}

int exec_child(ChildExec& exec, int slave_fd) noexcept {
  if (int error = attach_terminal(slave_fd)) return error;
  close_from_3(exec.close_limit, exec.kept_fds);
  if (exec.confine) {
    if (int error = (*exec.confine)()) return error;
  }
  if (exec.cwd) (void)chdir(exec.cwd);
  return exec_program(exec);
}

void write_fully(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

[[noreturn]] void run_child(ChildExec& exec, int slave_fd) noexcept {
  // The parent's handlers must not run here, its ignored signals must not reach the shell,
  // and the mask blocked around fork must not either.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = exec_child(exec, slave_fd);
  const std::string& message = child_failure_message(error);
  write_fully(STDERR_FILENO, message.data(), message.size());
  _exit(1);
}

}  // namespace

std::vector<std::string> apply_overlay(std::vector<std::string> env, const EnvOverlay& overlay) {
  for (const auto& [name, value] : overlay) {
    set_variable(env, name, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  return env;
}

std::vector<std::string> shell_environment(std::vector<std::string> env,
                                           const ShellLaunch& launch) {
  set_variable(env, "TERM", "xterm-256color");
  set_variable(env, "COLORTERM", "truecolor");
  for (std::string_view name : removed_shell_variables) set_variable(env, name, std::nullopt);
  auto term_program = velto_core::env_lookup(env, "TERM_PROGRAM");
  if (!term_program || !velto_core::is_valid_utf8(*term_program)) {
    set_variable(env, "TERM_PROGRAM", "xterm-256color");
  }

  // The id and the token also without a hooks directory (its set-up failed): what the shell
  // runs can still announce itself to the viewer.
  if (launch.shell_id) {
    set_variable(env, "VELTO_SHELL_ID", std::to_string(*launch.shell_id));
    if (launch.osc_auth) set_variable(env, "VELTO_OSC_AUTH", *launch.osc_auth);
  }
  // Only the shell's own: its wrappers' notes are taken only from there, and only for it.
  const bool sidecars = launch.sidecar_dir && launch.shell_id;
  set_variable(env, shell::sidecar_dir_env,
               sidecars ? std::optional<std::string_view>(*launch.sidecar_dir) : std::nullopt);
  // A sandboxed shell never gets the shared runtime directory the session's variables name.
  if (launch.runtime_dir || launch.settings.sandbox) {
    set_variable(
        env, "VELTO_RUNTIME_DIR",
        launch.runtime_dir ? std::optional<std::string_view>(*launch.runtime_dir) : std::nullopt);
  }
  if (launch.hooks_dir && launch.shell_id) {
    const std::string& hooks = *launch.hooks_dir;
    set_variable(env, "VELTO_HOOKS_DIR", hooks);
    if (launch.history_scope) set_variable(env, "VELTO_HISTORY_SCOPE", *launch.history_scope);
    std::string path = hooks + "/bin";
    auto previous = velto_core::env_lookup(env, "PATH");
    if (previous && velto_core::is_valid_utf8(*previous)) path += ":" + *previous;
    set_variable(env, "PATH", path);
    set_variable(env, "ZDOTDIR", hooks);
    set_variable(env, "BASH_ENV", hooks + "/bash_env.sh");
    set_variable(env, "ENV", hooks + "/bash_env.sh");
  }
  return env;
}

std::vector<std::string> shell_arguments(const ShellLaunch& launch) {
  const std::string_view shell = launch.settings.shell;
  std::vector<std::string> argv{std::string(shell)};
  if (launch.hooks_dir && velto_core::is_valid_utf8(shell) && shell.ends_with("bash")) {
    argv.push_back("--rcfile");
    argv.push_back(*launch.hooks_dir + "/.bashrc");
  }
  return argv;
}

std::vector<std::string> exec_candidates(std::string_view shell,
                                         const std::optional<std::string>& path_value) {
  if (shell.empty()) return {};
  if (shell.find('/') != std::string_view::npos) return {std::string(shell)};
  std::string path;
  if (path_value) {
    path = *path_value;
  } else {
    // execvp's own search path when PATH is unset.
    path.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, path.data(), path.size());
    if (!path.empty()) path.pop_back();  // the terminating NUL
  }
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, end - start);
    candidates.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, shell));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

namespace {

#if defined(__APPLE__)
// Seatbelt's fixed rules keep the per-user temporary directories writable.
constexpr bool confined_keeps_host_tmp = true;
#else
constexpr bool confined_keeps_host_tmp = false;
#endif

// What confining a shell with a workspace adds to its plan.
struct Confinement {
  std::function<int()> step;
  std::vector<std::string> wrapper;  // bwrap's options, when it confines
  std::vector<std::string> stage;    // what bwrap runs before the shell, when anything
  std::vector<int> kept_fds;         // the descriptors bwrap takes, owned by the step
};

// The workspace of a shell with one (`launch.settings.sandbox` present): updates `env` and returns
// the child's step, which enters the workspace (ENOENT when it cannot) and applies the confinement
// (EPERM, after "velto: sandbox apply failed: <error>", when it cannot).
Confinement prepare_confinement(const ShellLaunch& launch, std::vector<std::string>& env) {
  // None: the shell runs without the wrappers' coordination files.
  std::optional<fs::path> runtime_dir;
  if (launch.runtime_dir) runtime_dir = *launch.runtime_dir;
  // Made now, so that what viewers upload later shows in the shell's view.
  std::optional<fs::path> upload_dir;
  try {
    upload_dir = shell::session_upload_dir();
  } catch (const std::exception&) {
    // None usable: uploads fail on their own, and the shell gets nothing of them.
  }
  const sandbox::WorkspaceRequest request{.workspace = launch.settings.sandbox.value_or(fs::path()),
                                          .read_only = launch.settings.sandbox_ro,
                                          .mode = launch.settings.sandbox_mode,
                                          .auth = launch.settings.sandbox_auth,
                                          .hooks_dir = launch.hooks_dir,
                                          .sidecar_dir = launch.sidecar_dir,
                                          .runtime_dir = std::move(runtime_dir),
                                          .upload_dir = std::move(upload_dir)};
  const sandbox::ConfinementPlan plan =
      sandbox::plan_confinement(request, sandbox::read_sandbox_host(request, env));
  for (const std::string& notice : plan.notices) {
    const std::string shell =
        launch.shell_id ? "shell #" + std::to_string(*launch.shell_id) + ": " : std::string();
    console::warn_user("sandbox", shell + console::escape_remote(notice));
  }
  sandbox::make_private_home(plan);
  env = sandbox::confined_environment(std::move(env), plan);

  struct Step {
    std::string workspace;
    bool enterable;
    sandbox::PreparedSandbox prepared;
  };
  auto step = std::make_shared<const Step>(
      Step{plan.workspace.native(), plan.workspace.native().find('\0') == std::string::npos,
           sandbox::prepare_sandbox(plan.workspace, plan.rw_paths, plan.ro_paths, plan.read_only,
                                    launch.sandbox_layer, plan.hidden)});
  // A trusted shell's inherited TMPDIR (an isolated one has its own in the workspace) is of no
  // use: bubblewrap gives the shell a private, writable /tmp instead, where the inherited one
  // would not be there; Landlock alone leaves no temporary directory of the host's writable, so
  // the shell gets the workspace's.
  if (!plan.isolated && !step->prepared.wrapper.empty()) {
    set_variable(env, "TMPDIR", "/tmp");
  } else if (!plan.isolated && !confined_keeps_host_tmp) {
    if (const auto tmp = sandbox::make_private_tmp(plan))
      set_variable(env, "TMPDIR", tmp->native());
  }
  // In the child: system calls only.
  return {[step]() noexcept -> int {
            if (!step->enterable || ::chdir(step->workspace.c_str()) != 0) return ENOENT;
            return sandbox::apply_prepared_sandbox(step->prepared);
          },
          step->prepared.wrapper, step->prepared.stage, step->prepared.kept_fds()};
}

// Where a sandboxed shell starts: `cwd` (taken from the workspace when relative) when it is a
// directory in the workspace or beneath it, else the workspace; canonical, because bwrap binds
// the workspace at its canonical path and refuses to start at a directory missing from its view.
std::string start_directory(const std::optional<std::string>& cwd, const fs::path& workspace) {
  const fs::path top = sandbox::canonical_or_given(workspace);
  if (!cwd) return top.native();
  std::error_code error;
  const fs::path dir = fs::canonical(workspace / *cwd, error);
  if (error || !fs::is_directory(dir, error)) return top.native();
  const fs::path relative = dir.lexically_relative(top);
  if (relative.empty() || *relative.begin() == "..") return top.native();
  return dir.native();
}

// The error exec_program would end with when none of `candidates` (relative ones taken from
// `dir`) is an executable file, chosen the same way; 0 when one is.
int missing_program_error(const std::vector<std::string>& candidates, const fs::path& dir) {
  int result = ENOENT;
  bool denied = false;
  for (const auto& candidate : candidates) {
    const fs::path path = dir / candidate;
    struct stat status {};
    int error = EACCES;
    if (::stat(path.c_str(), &status) != 0) {
      error = errno;
    } else if (S_ISREG(status.st_mode) &&
               ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) {
      return 0;
    }
    if (!search_goes_on(error)) return error;
    denied = denied || error == EACCES;
    result = error;
  }
  return denied ? EACCES : result;
}

}  // namespace

ChildPlan plan_child(const ShellLaunch& launch, std::vector<std::string> inherited_env) {
  const std::string_view shell = launch.settings.shell;
  if (holds_nul(shell)) {
    throw Error("starting the shell: its program text holds a NUL byte");
  }
  ChildPlan plan;
  plan.argv = shell_arguments(launch);
  plan.env = shell_environment(std::move(inherited_env), launch);
  // A directory name with a NUL byte cannot be entered; like any such cwd it is skipped.
  if (launch.cwd && !holds_nul(*launch.cwd)) plan.cwd = launch.cwd;
  std::vector<std::string> wrapper;
  std::vector<std::string> stage;
  if (launch.settings.sandbox) {
    plan.cwd = start_directory(plan.cwd, *launch.settings.sandbox);
    Confinement confinement = prepare_confinement(launch, plan.env);
    plan.confine = std::move(confinement.step);
    plan.kept_fds = std::move(confinement.kept_fds);
    wrapper = std::move(confinement.wrapper);
    stage = std::move(confinement.stage);
  }
  plan.exec_candidates = exec_candidates(shell, velto_core::env_lookup(plan.env, "PATH"));
  if (!wrapper.empty() && !plan.exec_candidates.empty()) {
    // bwrap looks the shell up with execvp in the same environment and from the same
    // directory, so inside its view the search is the one exec_candidates describes. A shell
    // that is not there fails as an unconfined one does, not in bwrap's words.
    plan.exec_error = missing_program_error(plan.exec_candidates, *plan.cwd);
    if (plan.exec_error != 0) {
      plan.exec_candidates.clear();
      return plan;
    }
    plan.exec_candidates = {wrapper.front()};
    // Left to itself bwrap tries the directory it was started from, which its view may lack,
    // and falls back to $HOME.
    wrapper.insert(wrapper.end(), {"--chdir", *plan.cwd, "--"});
    wrapper.insert(wrapper.end(), stage.begin(), stage.end());
    plan.argv.insert(plan.argv.begin(), wrapper.begin(), wrapper.end());
  }
  return plan;
}

const std::string& child_failure_message(int error_number) {
  const auto& messages = failure_messages();
  if (error_number > 0 && static_cast<std::size_t>(error_number) < messages.size() &&
      !messages[static_cast<std::size_t>(error_number)].empty()) {
    return messages[static_cast<std::size_t>(error_number)];
  }
  return unknown_failure_message();
}

int run_sandbox_stage(int argc, char** argv) noexcept {
  const auto fail = [](int error) {
    const std::string& message = child_failure_message(error);
    write_fully(STDERR_FILENO, message.data(), message.size());
    return 1;
  };
  std::optional<sandbox::StageRequest> request;
  try {
    request = sandbox::parse_stage(argc, argv);
  } catch (const std::exception&) {
  }
  if (!request) {
    constexpr std::string_view bad = "malformed stage arguments\n";
    write_fully(STDERR_FILENO, sandbox::apply_failure_prefix.data(),
                sandbox::apply_failure_prefix.size());
    write_fully(STDERR_FILENO, bad.data(), bad.size());
    return fail(EINVAL);
  }
  platform::ConfinementError error;
  if (!platform::confine_file_system(request->confinement, error)) {
    const std::string_view head = sandbox::apply_failure_prefix;
    write_fully(STDERR_FILENO, head.data(), head.size());
    write_fully(STDERR_FILENO, error.view().data(), error.view().size());
    write_fully(STDERR_FILENO, "\n", 1);
    return fail(EPERM);
  }
  // The rules' descriptors and the program's own are not the shell's.
  close_between(3, std::numeric_limits<int>::max(), open_file_limit());
  execvp(request->shell_argv.front(), request->shell_argv.data());
  return fail(errno);
}

pid_t fork_child(const ChildPlan& plan, int slave_fd) {
  if (plan.argv.empty()) throw Error("starting shell: no program");
  // Built before fork: the child must not allocate.
  (void)failure_messages();
  (void)unknown_failure_message();
  ChildExec exec = prepare_exec(plan);

  // Blocked across fork so no handler of ours runs in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A copy of this process would cost the whole process: fork copies its page tables under the
  // lock every page fault takes, each thread then faults on every page it writes, and the
  // allocator's locks are held throughout, so a burst of new shells stalls every thread of the
  // session. On Linux the child borrows this thread's memory until it execs instead (vfork:
  // only this thread waits, and not for long). That is sound because the child only makes
  // system calls, writes nothing of ours that is read again (but errno, read here only when
  // there is no child), never returns from this frame, and ends in execve or _exit; its
  // descriptors, signal handlers, working directory and confinement are its own, as a forked
  // child's are. Elsewhere the sandbox call allocates, which only a copy may do.
#if defined(__linux__)
  pid_t pid = vfork();
#else
  pid_t pid = fork();
#endif
  if (pid == 0) run_child(exec, slave_fd);
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    throw Error("forking the shell process",
                std::system_error(fork_error, std::generic_category()));
  }
  return pid;
}

}  // namespace velto::terminal

#include "platform/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velto_core/process.hpp"

namespace velto::platform {

namespace {

// How long the clipboard and application-launch commands may take. They are waited for
// before the session starts, so one that never ends would hold the session up for good.
constexpr auto helper_time_limit = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct Command {
  std::string path;  // resolved through PATH
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

std::optional<Command> find_command(std::vector<std::string> argv, std::vector<std::string> env) {
  const auto path = velto_core::find_in_path(
      argv.front(),
      velto_core::env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
  if (!path) return std::nullopt;
  return Command{*path, std::move(argv), std::move(env)};
}

bool wait_success(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Like wait_success, but a command still running at `deadline` is killed, reaped and counts as
// failed.
bool wait_success_until(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) break;
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  wait_success(pid);
  return false;
}

// In a forked child: runs the command with `stdin_fd` (or /dev/null) as standard input and
// its output discarded, with default signal handling. Only system calls from here on: other
// threads of the parent may have held locks at the fork.
[[noreturn]] void exec_in_child(const Command& cmd, char* const argv[], char* const envp[],
                                int stdin_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) ::_exit(127);
  ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::execve(cmd.path.c_str(), argv, envp);
  ::_exit(127);
}

// Starts the command in a grandchild that init adopts, and reaps the short-lived child in
// between, so the command may outlive us and still never stays a zombie.
bool start_detached(const Command& cmd) {
  auto argv = velto_core::c_strings(cmd.argv);
  auto envp = velto_core::c_strings(cmd.env);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setpgid(0, 0);  // keep it out of our terminal's signals
    exec_in_child(cmd, argv.data(), envp.data(), -1);
  }
  return wait_success(child);
}

// Runs the command with `input` on its standard input and waits for it, up to
// helper_time_limit. A socket stands in for the pipe so that a command that exits early costs
// an EPIPE error, not a SIGPIPE here.
bool run_with_input(const Command& cmd, std::string_view input) {
  const auto deadline = Clock::now() + helper_time_limit;
  int sock[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) return false;
  auto argv = velto_core::c_strings(cmd.argv);
  auto envp = velto_core::c_strings(cmd.env);
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(cmd, argv.data(), envp.data(), sock[1]);
  ::close(sock[1]);
  if (pid < 0) {
    ::close(sock[0]);
    return false;
  }
  bool written = true;
  std::size_t done = 0;
  while (done < input.size()) {
    // A command that stops reading must not hold us past the deadline either.
    pollfd ready{sock[0], POLLOUT, 0};
    const int polled = ::poll(&ready, 1, ms_left(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      written = false;
      break;
    }
    const ssize_t n =
        ::send(sock[0], input.data() + done, input.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(sock[0]);
  return wait_success_until(pid, deadline) && written;
}

}  // namespace

bool open_in_browser(std::string_view url, const std::vector<std::string>& env) {
  if (url.starts_with('-')) return false;
#if defined(__APPLE__)
  const char* opener = "open";
#else
  // Debian's `open` is another program (openvt); xdg-open is the desktop's URL opener.
  const char* opener = "xdg-open";
#endif
  const auto cmd = find_command({opener, std::string(url)}, env);
  return cmd && start_detached(*cmd);
}

bool launch_desktop_app(std::string_view url) {
#if defined(__APPLE__)
  try {
    return velto_core::run_process({.argv = {"open", "-a", "velto", "--args", std::string(url)},
                                    .timeout = helper_time_limit})
        .success();
  } catch (const std::exception&) {
    return false;  // `open` missing
  }
#else
  (void)url;
  return false;
#endif
}

bool copy_to_clipboard(std::string_view text, const std::vector<std::string>& env) {
#if defined(__APPLE__)
  const std::vector<std::vector<std::string>> candidates = {{"pbcopy"}};
#else
  const std::vector<std::vector<std::string>> candidates = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
#endif
  for (const auto& argv : candidates) {
    if (const auto cmd = find_command(argv, env)) return run_with_input(*cmd, text);
  }
  return false;
}

}  // namespace velto::platform

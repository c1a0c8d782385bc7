#include "velto_core/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>

#include "velto_core/error.hpp"

extern char** environ;

namespace velto_core {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    throw Error(fmt::format("creating pipe: {}", std::strerror(errno)));
  r.fd = p[0];
  w.fd = p[1];
}

bool is_regular_file(const std::string& path, bool executable) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (!executable || ::access(path.c_str(), X_OK) == 0);
}

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

std::string ProcessResult::status_text() const {
  if (timed_out) return "timed out";
  if (stopped) return "stopped";
  if (exit_code) return fmt::format("exit status {}", *exit_code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> find_in_path(std::string_view program, std::string_view path_value,
                                        PathSearch search) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string dir(path_value.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) {
      if (!search.empty_is_current_directory) continue;
      dir = ".";
    }
    std::string candidate = dir + "/" + std::string(program);
    if (is_regular_file(candidate, search.executable)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void env_set(std::vector<std::string>& env, std::string_view name,
             std::optional<std::string_view> value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
  if (value) env.push_back(fmt::format("{}={}", name, *value));
}

ProcessResult run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw Error("starting process: empty command");
  const std::string& program = spec.argv.front();
  const std::vector<std::string> env = spec.env ? *spec.env : current_environment();
  const std::string path_value =
      env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  const auto resolved = find_in_path(program, path_value);
  if (!resolved) throw Error(fmt::format("starting {}", program), Error(std::strerror(ENOENT)));
  if (spec.stop.stop_requested()) return ProcessResult{.stopped = true};

  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  if (!spec.merge_stderr) make_pipe(err_r, err_w);
  // A stop request wakes the wait below through this pipe, from whichever thread makes it.
  Fd wake_r, wake_w;
  if (spec.stop.stop_possible()) make_pipe(wake_r, wake_w);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, spec.merge_stderr ? out_w.fd : err_w.fd, 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out ends the helpers it started too; default signal
  // dispositions and an empty mask, whatever this process blocks or ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto argv = c_strings(spec.argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(fmt::format("starting {}", program), Error(std::strerror(rc)));
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  using clock = std::chrono::steady_clock;
  const bool has_deadline = spec.timeout.count() > 0;
  const auto deadline = clock::now() + spec.timeout;
  auto remaining_ms = [&]() -> int {
    if (!has_deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto kill_group = [&] {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // A stop gives the group a chance to end on SIGTERM; what still runs after the grace is
  // killed. The program is not reaped here, so its id still names its group for the SIGKILL.
  auto stop_group = [&] {
    result.stopped = true;
    ::kill(-pid, SIGTERM);
    const auto give_up = clock::now() + spec.stop_grace;
    while (clock::now() < give_up) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
          errno != EINTR) {
        break;
      }
      if (info.si_pid == pid) break;
      ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  auto wake = [fd = wake_w.fd] {
    const char byte = 0;
    if (::write(fd, &byte, 1) < 0) {
      // One byte into an empty pipe whose reader stays open until the wait below ends.
    }
  };
  std::optional<std::stop_callback<decltype(wake)>> on_stop;
  if (wake_w.fd >= 0) on_stop.emplace(spec.stop, wake);

  char buf[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (wake_r.fd >= 0) fds[n++] = {wake_r.fd, POLLIN, 0};
    const int ready = ::poll(fds, n, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {  // time-out; the pipes may be held open by grandchildren, stop reading
      kill_group();
      break;
    }
    if (spec.stop.stop_requested()) {  // as with the time-out, grandchildren may hold the pipes
      stop_group();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].fd == wake_r.fd) continue;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = fds[i].fd == out_r.fd;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        append_capped(is_out ? result.out : result.err, buf, static_cast<std::size_t>(got),
                      spec.max_output);
      } else if (got == 0 || errno != EINTR) {
        (is_out ? out_r : err_r).reset();
      }
    }
  }

  int status = 0;
  for (;;) {
    const bool watching = (has_deadline || wake_r.fd >= 0) && !result.timed_out && !result.stopped;
    const pid_t w = ::waitpid(pid, &status, watching ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    if (w == 0) {  // output closed but the program still runs: wait out the deadline or a stop
      if (spec.stop.stop_requested()) {
        stop_group();
      } else if (remaining_ms() == 0) {
        kill_group();
      } else {
        ::usleep(5000);
      }
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace velto_core

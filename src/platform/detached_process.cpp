#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"

namespace velto::platform {

namespace {

// The file actions and attributes of one spawn, released however the spawn ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// No real wait status has every bit set.
constexpr int unknown_status = -1;

[[noreturn]] void fail(const DetachedSpec& spec, int error) {
  throw Error(fmt::format("starting {} in {}", console::escape_control(spec.program),
                          console::escape_control(spec.cwd.string())),
              Error(std::strerror(error)));
}

}  // namespace

DetachedProcess DetachedProcess::start(const DetachedSpec& spec) {
  const auto path = velto_core::find_in_path(
      spec.program, velto_core::env_lookup(spec.env, "PATH").value_or("/usr/bin:/bin"));
  if (!path) fail(spec, ENOENT);

  SpawnSetup setup;
  // The child's standard input is nothing; its output is ours, so its messages appear where
  // bystand's do. Every other descriptor is closed in the child.
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (rc == 0) rc = ::posix_spawn_file_actions_addinherit_np(&setup.actions, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_addinherit_np(&setup.actions, 2);
#else
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  if (rc != 0) fail(spec, rc);
  // Signals the runtime catches or ignores are back to their defaults, and none is blocked.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setflags(&setup.attr, flags);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);

  auto argv = velto_core::c_strings(spec.argv);
  auto envp = velto_core::c_strings(spec.env);
  pid_t pid = -1;
  // The system reports a directory or program that is missing here, after the child tried.
  rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) fail(spec, rc);
  return DetachedProcess(pid);
}

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

DetachedProcess::~DetachedProcess() {
  // A last look: a child that ended is reaped now rather than left a zombie.
  if (pid_ > 0) poll();
}

std::optional<int> DetachedProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid_) status_ = status;
  // Someone else reaped it: it has ended all the same.
  if (rc < 0 && errno == ECHILD) status_ = unknown_status;
  return status_;
}

void DetachedProcess::signal(int signal) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !poll()) ::kill(pid_, signal);
}

std::string wait_status_text(int status) {
  if (status == unknown_status) return "unknown status";
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace velto::platform

/*
 * Starts and stops the processes the session benchmark measures. run_session creates a controller
 * on a runtime for the given URL with /bin/sh as its shell, prints the session's link on one line,
 * and runs until a shutdown signal. spawn_child starts a program, given by path, with an
 * environment that child_env points at a scratch home. end_child stops a child with SIGTERM and
 * then SIGKILL. SessionProcess spawns exe with --session and a pipe on its standard output, from
 * which link reads the printed line.
 */
#include "session_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "rt/runtime.hpp"
#include "rt/signals.hpp"

extern char** environ;

namespace velto::bench {

int run_session(const std::string& url, controller::Options options) {
  rt::Runtime runtime;
  rt::ShutdownSignals signals(runtime.executor());
  options.origin = url;
  options.shell_settings = terminal::ShellSettings{.shell = "/bin/sh"};
  auto session = runtime.block_on(controller::Controller::create(std::move(options)));
  // This is the line SessionProcess::link reads. The flush sends it at once, because stdout on a
  // pipe is fully buffered.
  std::printf("%s\n", session.identity.link.c_str());
  std::fflush(stdout);
  runtime.block_on(controller::run_until_shutdown(session, signals));
  return 0;
}

std::vector<std::string> child_env(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Drops the caller's home, XDG directories, shell startup file and prompt, so that a child
    // sees only the scratch home set up below.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("ENV=") ||
        v.starts_with("PS1=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("PS1=$ ");
  return env;
}

// The pointers point into `strings`, which must outlive the result and must not be resized. The
// trailing null ends the list, as execve and posix_spawn require.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn_child(std::vector<std::string> args, const std::filesystem::path& home, int out,
                  int in) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  // With a negative `in` the child keeps the caller's standard input. Standard error is never
  // redirected.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  auto env = child_env(home);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(error). argv[0]
  // is used as a path, with no PATH search.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("spawning " + args[0] + ": " + std::strerror(error));
  }
  return pid;
}

void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  // Gives the child up to 300 polls 10 ms apart, about 3 s, to exit after SIGTERM.
  for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once the loop has reaped the child, this waitpid returns -1 rather than 0, so SIGKILL goes
  // only to a child still running.
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

SessionProcess::SessionProcess(const std::string& exe, const std::string& url,
                               const std::filesystem::path& home, std::vector<std::string> extra) {
  int out[2];
  // O_CLOEXEC keeps both ends out of the child. The dup2 in the spawn places the write end on the
  // child's standard output without the flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  started = std::chrono::steady_clock::now();
  try {
    std::vector<std::string> args = {exe, "--session", url};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = spawn_child(std::move(args), home, out[1]);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    throw;
  }
  // Closing the parent's copy of the write end lets link see end of file if the child exits
  // without printing a newline.
  close(out[1]);
  out_ = out[0];
}

// Reads one byte at a time, so nothing after the newline is taken from the pipe. It stops at the
// newline, at end of file, or on an error.
std::string SessionProcess::link() {
  std::string line;
  char c;
  while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (line.empty()) throw std::runtime_error("the session process printed no link");
  return line;
}

void SessionProcess::stop() {
  // A second stop does nothing, because each stop leaves pid at -1.
  if (pid <= 0) return;
  end_child(pid);
  close(out_);
  pid = -1;
}

}  // namespace velto::bench

#pragma once
// The session under measure as a process of its own, so that its CPU time, resident memory and
// descriptors are its own: a benchmark's executable started again with `--session URL`, which
// then calls run_session; it prints the session's link once the session is open.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/controller.hpp"

namespace velto::bench {

// The session process: opens a session on the server at `url` with a shell of /bin/sh, prints
// its link on a line of standard output and runs until SIGTERM or SIGINT. `options` gives the
// name and timings; the rest is set here. Returns the exit code.
int run_session(const std::string& url, controller::Options options);

// The environment every child gets: this one, with a temporary `home` (and XDG folders in it)
// and PS1 "$ ", so that no start-up file of the user runs.
std::vector<std::string> child_env(const std::filesystem::path& home);

// argv/envp for exec: pointers into `strings`, then a null.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Starts `args` in child_env(`home`) with its standard output on `out` and, when `in` is given,
// its standard input on `in`. Throws std::runtime_error "spawning <program>: <cause>".
pid_t spawn_child(std::vector<std::string> args, const std::filesystem::path& home, int out,
                  int in = -1);

// SIGTERM, then SIGKILL after three seconds; waits for the process.
void end_child(pid_t pid);

class SessionProcess {
 public:
  // Starts `exe --session url` and `extra` in child_env(`home`). Throws std::runtime_error
  // when it cannot.
  SessionProcess(const std::string& exe, const std::string& url, const std::filesystem::path& home,
                 std::vector<std::string> extra = {});
  ~SessionProcess() { stop(); }
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  // The session's link, printed once the session is open; blocks until then. Throws
  // std::runtime_error when the process ends without one.
  std::string link();

  // SIGTERM, then SIGKILL after three seconds; waits for the process. Once only.
  void stop();

  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;  // just before the spawn

 private:
  int out_ = -1;
};

}  // namespace velto::bench

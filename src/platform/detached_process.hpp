#pragma once
// A program started to run on its own (a session that bystand starts), which its owner reaps
// later without ever waiting for it. The helper-process runner waits for every program it
// starts and the browser opener gives its child away, so neither fits: this one keeps the
// child's pid so that its end can be noticed and reported, and no zombie stays behind.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

struct DetachedSpec {
  // A path, or a bare name looked up in the PATH of `env`.
  std::string program;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::filesystem::path cwd;
};

class DetachedProcess {
 public:
  // Starts the program in a session of its own (no signal of our terminal reaches it), in
  // `cwd`, with /dev/null as standard input and our standard output and error, default signal
  // handling and only descriptors 0 to 2. Does not wait for it. Throws velto::Error
  // "starting <program> in <cwd>: <system error text>" when it cannot be started (the
  // directory or the program is missing, not executable, ...).
  static DetachedProcess start(const DetachedSpec& spec);

  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  // A child that still runs is left running; it is reaped by the system once this process
  // ends. Its owner reaps it first (poll) wherever it can.
  ~DetachedProcess();

  pid_t pid() const { return pid_; }

  // Never blocks: the child's wait status once it has ended (it is reaped then, and later
  // calls return the same status); nothing while it runs.
  std::optional<int> poll();

  // Sends `signal` to the child unless it was reaped already.
  void signal(int signal);

 private:
  explicit DetachedProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status 3", "signal 9" for a wait status.
std::string wait_status_text(int status);

}  // namespace velto::platform

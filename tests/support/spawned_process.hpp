#pragma once
// A program started with pipes for its standard streams, for tests that talk to it while it
// runs (read its lines, type into it, signal it) and then collect how it ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

namespace velto::testing {

// A user other than the test's own, for programs a test runs without privileges.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// The unprivileged user a test process of root's runs programs as ("nobody").
inline constexpr RunAs unprivileged_user{65534, 65534};

// Gives `path` and everything beneath it (links themselves, never what they lead to) to `who`.
void give_to(const std::filesystem::path& path, RunAs who);

class SpawnedProcess {
 public:
  // `env` is the program's whole environment ("NAME=value"); argv[0] is a path. With `as`, the
  // program runs as that user and group, with no supplementary groups (the test runs as root).
  SpawnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::optional<std::filesystem::path>& cwd = std::nullopt,
                 std::optional<RunAs> as = std::nullopt);
  ~SpawnedProcess();  // a child still running is killed and reaped
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its newline; nothing when none comes within
  // `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits up to `limit` until standard output (all of it so far) contains `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
  // The same for standard error.
  bool wait_for_error_output(std::string_view text, std::chrono::milliseconds limit);

  void write_input(std::string_view text);
  void close_input();
  void send_signal(int signal);

  // Waits up to `limit` for the end (then kills it) and reads what is left of both outputs.
  // The exit status; 128 + the signal that ended it; -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit);

  const std::string& out() const { return out_; }  // everything read so far
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready within `limit`; false once both outputs ended.
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  util::OwnedFd in_, out_fd_, err_fd_;
  std::string out_, err_;
  std::size_t line_pos_ = 0;
  std::optional<int> status_;
};

}  // namespace velto::testing

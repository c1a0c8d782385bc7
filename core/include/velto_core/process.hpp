#pragma once
// Runs a helper program from an argv array (never through a shell): empty standard input
// unless a descriptor is given, captured output, an explicit environment, an optional
// time-out.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velto_core {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a '/'
  // "NAME=value" entries; absent: the program's own environment. PATH for the lookup of
  // argv[0] comes from this environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{0};       // 0: wait as long as it runs
  std::size_t max_output = 16 * 1024 * 1024;  // per stream; the rest is read and dropped
  // Standard error goes into the same pipe as standard output (ProcessResult::out, in the
  // order written; `err` stays empty), as a shell's "2>&1" would send it.
  bool merge_stderr = false;
  // An open descriptor to become the program's standard input (the caller keeps it and closes
  // it); -1: /dev/null. Lets a helper read a file the caller opened and checked itself, never
  // a path it would resolve again on its own.
  int stdin_fd = -1;
  // Once stop is requested the program's whole process group gets SIGTERM, and SIGKILL when
  // the program has not ended within `stop_grace`; a stop that comes first starts nothing.
  std::stop_token stop;
  std::chrono::milliseconds stop_grace{1000};
};

struct ProcessResult {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // the time-out ended it (with SIGKILL to its process group)
  bool stopped = false;          // a stop request ended it, or kept it from starting
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0; }
  // "exit status 3", "signal 9", "timed out", "stopped"
  std::string status_text() const;
};

// Throws Error("starting <argv0>: <cause>") when the program cannot be started (not found,
// not executable). A program that starts and fails is reported in the result, not thrown.
// Blocks until the program has ended and been reaped; spec.stop may be requested from any
// thread meanwhile.
ProcessResult run_process(const ProcessSpec& spec);

// How a PATH search reads the entries and what it takes as found.
struct PathSearch {
  // execvp's reading: an empty entry is the current directory; else it is skipped.
  bool empty_is_current_directory = true;
  // execvp's: the file must be executable; else any regular file counts (links followed).
  bool executable = true;
};

// The path found for `program` along `path_value` (a PATH value) by `search`, the first
// candidate that counts; a program with a "/" is itself. By default the path that execvp would
// run. Nothing when not found.
std::optional<std::string> find_in_path(std::string_view program, std::string_view path_value,
                                        PathSearch search = {});

// argv/envp views of `texts` for exec, ending in a null pointer; valid while `texts` lives.
std::vector<char*> c_strings(const std::vector<std::string>& texts);

// A copy of this process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// The value of NAME in an environment list.
std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name);
// Sets (replacing) or, with no value, removes NAME in an environment list.
void env_set(std::vector<std::string>& env, std::string_view name,
             std::optional<std::string_view> value);

}  // namespace velto_core

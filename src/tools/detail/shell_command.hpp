#pragma once
// How the tool manager runs its install steps: a fixed `sh -c` script that sees every path
// only as a positional parameter, in the program's environment without the session's
// secrets, with empty standard input, captured output and a time limit.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "velto_core/process.hpp"

namespace velto::tools {

struct ShellCommand {
  std::string script;             // refers to paths only as "$1", "$2", ...
  std::vector<std::string> args;  // the positional parameters
  std::vector<std::string> env;   // "NAME=value" entries set on top of the helper environment

  bool operator==(const ShellCommand&) const = default;
};

// The command for logs and diagnostics: the script, then the parameters as "# $1='...'".
std::string command_text(const ShellCommand& command);

// This process's environment without the session's secrets and identifiers, which no
// package manager or downloaded installer has any business seeing.
std::vector<std::string> helper_environment();

// Runs `sh -c <script> sh <args...>` and waits for it; at the time limit its whole process
// group is killed (the result then has no exit code), and so it is soon after `stop` is
// requested (the result is then `stopped`; nothing starts when the stop came first). Throws
// velto::Error when sh cannot be started.
velto_core::ProcessResult run_shell_command(const ShellCommand& command,
                                            std::chrono::milliseconds time_limit,
                                            std::stop_token stop = {});

}  // namespace velto::tools

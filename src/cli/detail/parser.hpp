#pragma once
// Reads command-line arguments against a command definition.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace velto::cli {

// Either the matches of a command line that parsed, or how the process ends without running
// anything: help or version on standard output (status 0), or an error or a bare command's
// help on standard error (status 2).
struct ParseResult {
  std::optional<Matches> matches;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// `args` are the arguments after the program name; `bin_name` is the name shown in usage
// lines. Absent options take their value from `env`, then from their default.
ParseResult parse_arguments(const Command& root, std::span<const std::string> args,
                            std::string_view bin_name, const Environment& env);

}  // namespace velto::cli

#pragma once
// The `velto logs` choices as the command line defines and parses them.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace velto::cli {

struct LogsCommand {
  struct Export {
    std::optional<std::filesystem::path> output;
    friend bool operator==(const Export&, const Export&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Decrypt {
    std::string key;
    std::filesystem::path input;
    friend bool operator==(const Decrypt&, const Decrypt&) = default;
  };

  std::variant<Export, Clear, Status, Decrypt> value;
  friend bool operator==(const LogsCommand&, const LogsCommand&) = default;

  // Adds export, clear, status and decrypt to the `logs` command and requires one of them.
  static Command define_subcommands(Command logs);
  // Throws CommandLineError when no subcommand, an unknown one or a required value is
  // missing.
  static LogsCommand from_matches(const Matches& logs);
};

}  // namespace velto::cli

/*
 * Defines the four `velto logs` subcommands and turns the parser's Matches for `logs` into one
 * LogsCommand alternative. A subcommand is required, and decrypt takes two required positionals in
 * key-then-input order.
 */
#include "cli/logs_grammar.hpp"

namespace velto::cli {

Command LogsCommand::define_subcommands(Command logs) {
  Command export_cmd{.name = "export", .about = "Export diagnostic logs as an encrypted bundle"};
  Arg output = option_arg("output", ValueKind::Path,
                          "Output file path (defaults to `velto-logs-<timestamp>.vxl`)");
  output.short_name = 'o';
  export_cmd.args.push_back(std::move(output));

  Command decrypt{.name = "decrypt", .about = "Decrypt a .vlxlog/.vxl file (team-only)"};
  // The key comes first; "-" (a plain word to the parser) reads it from standard input.
  decrypt.args.push_back(
      positional_arg("key", ValueKind::Text, true, "Hex-encoded P-256 private key (scalar)"));
  decrypt.args.push_back(
      positional_arg("input", ValueKind::Path, true, "Path to the encrypted .vlxlog/.vxl file"));

  logs.subcommands.push_back(std::move(export_cmd));
  logs.subcommands.push_back({.name = "clear", .about = "Clear all stored diagnostic logs"});
  logs.subcommands.push_back(
      {.name = "status", .about = "Show diagnostic log status (count, db size)"});
  logs.subcommands.push_back(std::move(decrypt));
  // With this set, the parser shows help with status 2 for a bare `velto logs` and reports a
  // missing subcommand otherwise.
  logs.subcommand_required = true;
  return logs;
}

LogsCommand LogsCommand::from_matches(const Matches& logs) {
  std::string name;
  // Fills name with the chosen subcommand's word and returns that subcommand's own Matches, from
  // which its values are read.
  const Matches& sub = require_subcommand(logs, name);
  if (name == "export") return {Export{get_path(sub, "output")}};
  if (name == "clear") return {Clear{}};
  if (name == "status") return {Status{}};
  if (name == "decrypt") {
    std::string key = require_text(sub, "key");
    return {Decrypt{std::move(key), require_path(sub, "input")}};
  }
  // Reached only for a name that is not among the four defined above.
  throw unknown_subcommand(name);
}

}  // namespace velto::cli

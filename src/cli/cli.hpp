#pragma once
// The `velto` command line: its definition, the records a parsed command line becomes, and
// the one parse call start-up makes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/func_grammar.hpp"
#include "cli/logs_grammar.hpp"
#include "sandbox/mode.hpp"

namespace velto::cli {

struct SandboxCommand {
  struct Allow {
    std::filesystem::path path;
    bool rw = false;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  struct Deny {
    std::filesystem::path path;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  std::variant<Allow, Deny, List> value;
  friend bool operator==(const SandboxCommand&, const SandboxCommand&) = default;
};

struct ToolsCommand {
  struct BootstrapDefaults {
    friend bool operator==(const BootstrapDefaults&, const BootstrapDefaults&) = default;
  };
  std::variant<BootstrapDefaults> value;
  friend bool operator==(const ToolsCommand&, const ToolsCommand&) = default;
};

struct Commands {
  struct Login {
    std::optional<std::string> token;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct Sandbox {
    SandboxCommand command;
    friend bool operator==(const Sandbox&, const Sandbox&) = default;
  };
  struct Tools {
    ToolsCommand command;
    friend bool operator==(const Tools&, const Tools&) = default;
  };
  struct Bystand {
    friend bool operator==(const Bystand&, const Bystand&) = default;
  };
  struct Logs {
    LogsCommand command;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  struct Update {
    bool check = false;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Func {
    FuncCommands command;
    std::optional<std::string> session;
    std::optional<std::uint32_t> client;
    friend bool operator==(const Func&, const Func&) = default;
  };

  std::variant<Login, Logout, Sandbox, Tools, Bystand, Logs, Update, Func> value;
  friend bool operator==(const Commands&, const Commands&) = default;

  // Adds login, logout, sandbox, tools, bystand, logs, update and func in this order.
  static Command define_subcommands(Command top);
};

// The subcommand word of a choice ("login", ..., "func").
std::string_view subcommand_name(const Commands& command);

struct Cli {
  std::optional<Commands> command;  // absent: start an interactive session
  std::string server;
  std::optional<std::string> shell;
  bool quiet = false;
  bool verbose = false;
  std::optional<std::string> name;
  bool enable_readers = false;
  std::vector<std::uint16_t> tunnel;
  bool open_tunnel = false;
  bool no_app = false;
  bool no_browser = false;
  bool no_copy = false;
  std::optional<std::string> token;
  bool no_viewer_auth = false;
  std::optional<std::filesystem::path> sandbox;
  bool sandbox_ro = false;
  sandbox::SandboxMode sandbox_mode = sandbox::SandboxMode::Isolated;
  std::vector<std::filesystem::path> sandbox_allow;
  bool sandbox_bridge_claude_auth = false;
  bool sandbox_bridge_codex_auth = false;
  bool sandbox_bridge_opencode_auth = false;
  friend bool operator==(const Cli&, const Cli&) = default;

  // Declares the subcommands, the top-level options, the description and the version.
  static Command define_args(Command top);
  // Throws CommandLineError when the matches do not fit the records.
  static Cli from_matches(const Matches& matches);
  // `error` formatted against the full top-level definition: "error: ...", usage, hint.
  static std::string command_definition(const CommandLineError& error, std::string_view bin_name);
};

// How start-up continues: with `cli` when the command line parsed; otherwise print `out` on
// standard output and `err` on standard error and end with `exit_status` (0 for help and
// version, 2 for a command line that does not parse).
struct ParseOutcome {
  int exit_status = 0;
  std::string out;
  std::string err;
  std::optional<Cli> cli;
};

// `argv` holds every process argument, the program's own name first; `env` is the process
// environment (only VELTO_SERVER and VELTO_TOKEN are read).
ParseOutcome parse(std::span<const std::string> argv, const Environment& env);

}  // namespace velto::cli

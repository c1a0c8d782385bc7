/*
 * Defines the velto command line as a tree of Command descriptions and turns a parse of it into a
 * Cli value. parse() builds the tree with Cli::define_args, which first adds the subcommands
 * through Commands::define_subcommands. It then passes argv without the program name to
 * parse_arguments and maps the matches with Cli::from_matches. A check that fails after matching,
 * such as an unknown sandbox mode, is rendered against a freshly built tree and ends with status
 * 2. The names defined in the tree must equal the strings the *_from_matches functions compare
 * against.
 */
#include "cli/cli.hpp"

#include <array>

#include "cli/detail/help.hpp"
#include "cli/detail/parser.hpp"
#include "util/console.hpp"
#include "velto_core/build_config.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/utf8.hpp"

namespace velto::cli {
namespace {

constexpr std::string_view about = "Share your local terminal on the web";

// subcommand_name indexes this array with the index of Commands::value, so the order must follow
// that variant's alternatives.
constexpr std::array<std::string_view, 8> command_names{"login",   "logout", "sandbox", "tools",
                                                        "bystand", "logs",   "update",  "func"};

// Shown after the generated help of `velto func` as its after_help text.
const std::string func_after_help =
    "Categories:\n"
    "  Layout: split-h, split-v, close-tile, reset-layout, toggle-direction, set-ratio, "
    "swap-tiles, maximize, focus-tile, focus-direction, rename-tile, get-layout, list-tiles, "
    "get-tab-groups, show-layout, show-tree\n"
    "  Workspaces: list-workspaces, create-workspace, switch-workspace, setup, list-user-tiles\n"
    "  Shells: list-shells, create-shell, close-shell, write-to-shell, run, get-shell-output, "
    "get-terminal-names\n"
    "  Session: get-session, list-users, get-role, get-ownership, adopt-shell\n"
    "  Chat: get-chat, send-chat, broadcast-event\n"
    "  Agents: list-agents, get-agent-cost, list-agent-sessions, get-agent-events\n"
    "  Tunnels: list-tunnels\n"
    "  Notifications: toast, notify\n"
    "\n"
    "Targeting:\n"
    "  Use `--client <id>` to run a command on one specific connected client from `list-users`.\n"
    "  This applies to most live client-executed commands, especially layout, workspace, focus, "
    "write, chat, and notification actions.\n"
    "  Use `list-user-tiles` to inspect a client's current workspace before targeting it.\n"
    "  Prefer a desktop client for browser-tile commands such as `setup ... browser:...`.\n"
    "\n"
    "Setup tiles syntax:\n"
    "  Cells are comma-separated in row-major order.\n"
    "  Use `+` for tabbed items inside one cell.\n"
    "  Item forms: `shell[:command]`, `tunnel:<port>`, `browser[:url1|url2|...]`.\n"
    "\n"
    "Run `velto func <command> --help` for command-specific options.";

// `velto sandbox` with allow <path> [--rw], deny <path> or list. subcommand_required makes the
// parser demand one of the three.
Command sandbox_command() {
  Command allow{.name = "allow", .about = "Add a path to the read-only allow-list"};
  allow.args.push_back(
      positional_arg("path", ValueKind::Path, true, "Path to allow reading inside the sandbox"));
  allow.args.push_back(flag_arg("rw", "Grant read-write access instead of read-only"));
  Command deny{.name = "deny", .about = "Remove a path from the allow-list"};
  deny.args.push_back(positional_arg("path", ValueKind::Path, true, "Path to remove"));

  Command sandbox{.name = "sandbox", .about = "Manage the persistent sandbox allow-list"};
  sandbox.subcommands = {std::move(allow),
                         std::move(deny),
                         {.name = "list", .about = "Show all currently allowed paths"}};
  sandbox.subcommand_required = true;
  return sandbox;
}

Command func_command() {
  // FuncCommands builds its own subcommand tree under "func"; the about text and the global
  // options are added on top.
  Command func = FuncCommands::define_subcommands({.name = "func"});
  func.about = "Remote session management";
  Arg session = option_arg("session", ValueKind::Text, "Session name (defaults to active session)");
  // These are global so they are accepted after any nested func subcommand, e.g. `velto func run
  // --session S`.
  session.global = true;
  Arg client = option_arg("client", ValueKind::U32,
                          "Target a specific connected client ID from `velto func list-users`");
  client.global = true;
  // The key is a top-level option, but where "pass --token" is read it is typed after `func`
  // and its subcommand: take it there too (not listed, to keep one place in the help).
  Arg token = option_arg("token", ValueKind::Text, "API key for authentication");
  token.global = true;
  // Hidden so the key appears only once in the help, under the top-level option.
  token.hidden = true;
  func.args.push_back(std::move(session));
  func.args.push_back(std::move(client));
  func.args.push_back(std::move(token));
  func.after_help = func_after_help;
  return func;
}

SandboxCommand sandbox_from_matches(const Matches& matches) {
  std::string name;
  // require_subcommand fills `name` with the chosen subcommand and returns its matches.
  const Matches& sub = require_subcommand(matches, name);
  if (name == "allow") {
    std::filesystem::path path = require_path(sub, "path");
    return {SandboxCommand::Allow{std::move(path), get_flag(sub, "rw")}};
  }
  if (name == "deny") return {SandboxCommand::Deny{require_path(sub, "path")}};
  if (name == "list") return {SandboxCommand::List{}};
  // Reached only when the tree defines a sandbox subcommand that this mapping does not handle.
  throw unknown_subcommand(name);
}

ToolsCommand tools_from_matches(const Matches& matches) {
  std::string name;
  require_subcommand(matches, name);
  // bootstrap-defaults is the only tools subcommand; anything else throws.
  if (name == "bootstrap-defaults") return {ToolsCommand::BootstrapDefaults{}};
  throw unknown_subcommand(name);
}

Commands commands_from_matches(const std::string& name, const Matches& sub) {
  // --token is optional here; an empty result means the device flow is used.
  if (name == "login") return {Commands::Login{get_text(sub, "token")}};
  if (name == "logout") return {Commands::Logout{}};
  if (name == "sandbox") return {Commands::Sandbox{sandbox_from_matches(sub)}};
  if (name == "tools") return {Commands::Tools{tools_from_matches(sub)}};
  if (name == "bystand") return {Commands::Bystand{}};
  if (name == "logs") return {Commands::Logs{LogsCommand::from_matches(sub)}};
  if (name == "update") return {Commands::Update{get_flag(sub, "check")}};
  if (name == "func") {
    FuncCommands command = FuncCommands::from_matches(sub);
    std::optional<std::string> session = get_text(sub, "session");
    // session and client are optional; client reaches Func only when it was typed.
    return {Commands::Func{std::move(command), std::move(session), get_u32(sub, "client")}};
  }
  throw unknown_subcommand(name);
}

// The last component of the first process argument, as usage lines show it.
std::string bin_name_of(std::span<const std::string> argv) {
  // Example: "/usr/local/bin/velto" gives "velto". For "velto", find_last_of returns npos and npos
  // + 1 wraps to 0, keeping the whole string. "dir/" leaves nothing, so program_name is used.
  if (argv.empty()) return std::string(velto_core::program_name);
  const std::string& first = argv.front();
  const std::string last = first.substr(first.find_last_of('/') + 1);
  // Control characters are escaped because argv[0] appears in usage text printed to the terminal.
  return last.empty() ? std::string(velto_core::program_name) : console::escape_control(last);
}

}  // namespace

// The order of push_back is the order the subcommands appear in help.
Command Commands::define_subcommands(Command top) {
  Command login{.name = "login", .about = "Log in to your velto account"};
  login.args.push_back(option_arg("token", ValueKind::Text,
                                  "Provide a token directly instead of using the device flow"));
  Command tools{.name = "tools", .about = "Manage local velto terminal tools"};
  tools.subcommands.push_back(
      {.name = "bootstrap-defaults",
       .about = "Install the default velto tool set into velto's managed bin dir"});
  tools.subcommand_required = true;
  Command logs = LogsCommand::define_subcommands({.name = "logs"});
  logs.about = "Manage diagnostic logs";
  Command update{.name = "update", .about = "Check for updates and optionally self-update"};
  update.args.push_back(flag_arg("check", "Only check for updates, don't install"));

  top.subcommands.push_back(std::move(login));
  top.subcommands.push_back({.name = "logout", .about = "Log out and remove stored credentials"});
  top.subcommands.push_back(sandbox_command());
  top.subcommands.push_back(std::move(tools));
  top.subcommands.push_back(
      {.name = "bystand", .about = "Keep device online and listen for remote session commands"});
  top.subcommands.push_back(std::move(logs));
  top.subcommands.push_back(std::move(update));
  top.subcommands.push_back(func_command());
  return top;
}

std::string_view subcommand_name(const Commands& command) {
  // at() throws std::out_of_range when the variant index is outside the eight names.
  return command_names.at(command.value.index());
}

Command Cli::define_args(Command top) {
  // Subcommands are added first; the assignment to top.args below replaces any arguments `top`
  // arrived with.
  top = Commands::define_subcommands(std::move(top));

  Arg server = option_arg("server", ValueKind::Text, "Address of the remote velto server");
  server.global = true;
  server.hidden = true;
  server.env = "VELTO_SERVER";
  // With a build default and VELTO_SERVER as fallbacks, "server" always has a value, which lets
  // from_matches use require_text.
  server.default_value = velto_core::build::default_server;
  Arg quiet = flag_arg("quiet", "Quiet mode, only prints the URL to stdout");
  quiet.short_name = 'q';
  Arg verbose = flag_arg("verbose", "Enable verbose logging output");
  verbose.short_name = 'v';
  Arg tunnel =
      option_arg("tunnel", ValueKind::Port, "Expose local HTTP ports as tunnels (comma-separated)");
  // With repeat and comma splitting, `--tunnel 3000,8080 --tunnel 9000` should give three ports.
  tunnel.repeatable = true;
  tunnel.comma_split = true;
  Arg token = option_arg("token", ValueKind::Text, "API key for authentication");
  // Unlike the func-level copy, this one also reads VELTO_TOKEN, so the environment counts only
  // through the top-level option.
  token.env = "VELTO_TOKEN";
  Arg sandbox = option_arg("sandbox", ValueKind::Path,
                           "Restrict the shell to a workspace directory using OS-level enforcement "
                           "(Landlock on Linux, Seatbelt on macOS)");
  sandbox.value_name = "PATH";
  Arg mode = option_arg("sandbox_mode", ValueKind::Choice, "Sandbox behavior profile");
  // The accepted values are the option texts of Isolated and Trusted, and Isolated is the default.
  for (sandbox::SandboxMode m : {sandbox::SandboxMode::Isolated, sandbox::SandboxMode::Trusted}) {
    mode.choices.push_back({std::string(sandbox::option_text(m)), ""});
  }
  mode.default_value = std::string(sandbox::option_text(sandbox::SandboxMode::Isolated));
  Arg allow = option_arg("sandbox_allow", ValueKind::Path,
                         "Additional paths to allow reading inside the sandbox (can be repeated)");
  allow.value_name = "PATH";
  allow.repeatable = true;

  top.args = {
      std::move(server),
      option_arg("shell", ValueKind::Text, "Local shell command to run in the terminal"),
      std::move(quiet),
      std::move(verbose),
      option_arg("name", ValueKind::Text,
                 "Session name displayed in the title (defaults to user@hostname)"),
      flag_arg("enable_readers",
               "Enable read-only access mode - generates separate URLs for viewers and editors"),
      std::move(tunnel),
      flag_arg("open_tunnel", "Auto-approve all tunnel port requests from session users"),
      flag_arg("no_app", "Skip opening the desktop app (CLI-only mode)"),
      flag_arg("no_browser", "Don't open a browser window on startup"),
      flag_arg("no_copy", "Don't copy the session URL to clipboard on startup"),
      std::move(token),
      flag_arg(
          "no_viewer_auth",
          "Disable viewer authentication requirement (Pro only, viewer auth is on by default)"),
      std::move(sandbox),
      flag_arg("sandbox_ro", "Make the sandbox workspace read-only (implies --sandbox)"),
      std::move(mode),
      std::move(allow),
      flag_arg("sandbox_bridge_claude_auth",
               "Allow sandboxed shells to reuse host Claude auth/config state"),
      flag_arg("sandbox_bridge_codex_auth",
               "Allow sandboxed shells to reuse host Codex auth/config state"),
      flag_arg("sandbox_bridge_opencode_auth",
               "Allow sandboxed shells to reuse host OpenCode auth/config state"),
  };
  top.about = std::string(about);
  top.version = std::string(velto_core::version);
  return top;
}

Cli Cli::from_matches(const Matches& m) {
  Cli cli;
  // No subcommand leaves `command` empty: the plain interactive session.
  if (m.subcommand_name && m.subcommand) {
    cli.command = commands_from_matches(*m.subcommand_name, *m.subcommand);
  }
  cli.server = require_text(m, "server");
  // "https://host/" is how addresses are often copied; every path is appended to it.
  if (cli.server.ends_with('/')) cli.server.pop_back();
  cli.shell = get_text(m, "shell");
  cli.quiet = get_flag(m, "quiet");
  cli.verbose = get_flag(m, "verbose");
  cli.name = get_text(m, "name");
  cli.enable_readers = get_flag(m, "enable_readers");
  cli.tunnel = get_port_list(m, "tunnel");
  cli.open_tunnel = get_flag(m, "open_tunnel");
  cli.no_app = get_flag(m, "no_app");
  cli.no_browser = get_flag(m, "no_browser");
  cli.no_copy = get_flag(m, "no_copy");
  cli.token = get_text(m, "token");
  // `velto func ... --token K`: written after `func`, it beats VELTO_TOKEN as the top-level
  // option does.
  if (cli.command && std::holds_alternative<Commands::Func>(cli.command->value)) {
    if (auto func_token = get_text(*m.subcommand, "token")) cli.token = std::move(func_token);
  }
  cli.no_viewer_auth = get_flag(m, "no_viewer_auth");
  cli.sandbox = get_path(m, "sandbox");
  cli.sandbox_ro = get_flag(m, "sandbox_ro");
  const std::string mode = require_text(m, "sandbox_mode");
  const auto parsed_mode = sandbox::parse_sandbox_mode(mode);
  // The text passed the choice list, but it is parsed again into the enum. A failure is a
  // CommandLineError, which parse() turns into exit status 2.
  if (!parsed_mode) {
    throw CommandLineError(ErrorKind::InvalidValue,
                           "invalid value '" + mode + "' for 'sandbox_mode'");
  }
  cli.sandbox_mode = *parsed_mode;
  cli.sandbox_allow = get_path_list(m, "sandbox_allow");
  cli.sandbox_bridge_claude_auth = get_flag(m, "sandbox_bridge_claude_auth");
  cli.sandbox_bridge_codex_auth = get_flag(m, "sandbox_bridge_codex_auth");
  cli.sandbox_bridge_opencode_auth = get_flag(m, "sandbox_bridge_opencode_auth");
  return cli;
}

std::string Cli::command_definition(const CommandLineError& error, std::string_view bin_name) {
  // The tree is rebuilt, since from_matches does not keep it, and the error is rendered at top
  // level only.
  const Command top = define_args({.name = std::string(velto_core::program_name)});
  const std::array<const Command*, 1> path{&top};
  return render_error(path, bin_name, error.what());
}

ParseOutcome parse(std::span<const std::string> argv, const Environment& env) {
  const std::string bin_name = bin_name_of(argv);
  const Command top = Cli::define_args({.name = std::string(velto_core::program_name)});
  // argv[0] is the program itself and is skipped; an empty argv parses as no arguments.
  const std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
  ParseResult parsed = parse_arguments(top, args, bin_name, env);
  // Without matches (help, version or a parse error), parse_arguments already holds the status and
  // output, and no Cli is returned.
  if (!parsed.matches)
    return {parsed.exit_status, std::move(parsed.out), std::move(parsed.err), {}};
  try {
    // Success returns status 0 with empty output and the filled Cli.
    return {0, "", "", Cli::from_matches(*parsed.matches)};
  } catch (const CommandLineError& error) {
    return {2, "", Cli::command_definition(error, bin_name), {}};
  }
}

}  // namespace velto::cli

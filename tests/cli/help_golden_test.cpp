/*
 * Compares help texts from parse byte for byte with fixed golden strings. The texts covered are
 * the top-level help, func help with its categories and notes, per-subcommand help and logs help.
 * help_of adds the program name, expects status 0 and an empty standard error, and returns
 * standard output. Each text must come out the same from --help, -h or the help subcommand. Any
 * change to an option, a description or the column alignment means updating these strings.
 */
#include <gtest/gtest.h>

#include "cli/cli.hpp"

using namespace velto::cli;

namespace {

// Collects help printed on standard output for the given arguments; the EXPECTs fail the calling
// test if parse reports an error.
std::string help_of(std::vector<std::string> args) {
  args.insert(args.begin(), "velto");
  const ParseOutcome outcome = parse(args, {});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
  return outcome.out;
}

TEST(HelpGolden, TopLevel) {
  // Descriptions line up in one column sized by the longest option, here the bridge flags. Long
  // lines are not wrapped, and the default and possible values of --sandbox-mode are printed after
  // its description.
  const std::string expected = R"(Share your local terminal on the web

Usage: velto [OPTIONS] [COMMAND]

Commands:
  login    Log in to your velto account
  logout   Log out and remove stored credentials
  sandbox  Manage the persistent sandbox allow-list
  tools    Manage local velto terminal tools
  bystand  Keep device online and listen for remote session commands
  logs     Manage diagnostic logs
  update   Check for updates and optionally self-update
  func     Remote session management
  help     Print this message or the help of the given subcommand(s)

Options:
      --shell <SHELL>                 Local shell command to run in the terminal
  -q, --quiet                         Quiet mode, only prints the URL to stdout
  -v, --verbose                       Enable verbose logging output
      --name <NAME>                   Session name displayed in the title (defaults to user@hostname)
      --enable-readers                Enable read-only access mode - generates separate URLs for viewers and editors
      --tunnel <TUNNEL>               Expose local HTTP ports as tunnels (comma-separated)
      --open-tunnel                   Auto-approve all tunnel port requests from session users
      --no-app                        Skip opening the desktop app (CLI-only mode)
      --no-browser                    Don't open a browser window on startup
      --no-copy                       Don't copy the session URL to clipboard on startup
      --token <TOKEN>                 API key for authentication [env: VELTO_TOKEN]
      --no-viewer-auth                Disable viewer authentication requirement (Pro only, viewer auth is on by default)
      --sandbox <PATH>                Restrict the shell to a workspace directory using OS-level enforcement (Landlock on Linux, Seatbelt on macOS)
      --sandbox-ro                    Make the sandbox workspace read-only (implies --sandbox)
      --sandbox-mode <SANDBOX_MODE>   Sandbox behavior profile [default: isolated] [possible values: isolated, trusted]
      --sandbox-allow <PATH>          Additional paths to allow reading inside the sandbox (can be repeated)
      --sandbox-bridge-claude-auth    Allow sandboxed shells to reuse host Claude auth/config state
      --sandbox-bridge-codex-auth     Allow sandboxed shells to reuse host Codex auth/config state
      --sandbox-bridge-opencode-auth  Allow sandboxed shells to reuse host OpenCode auth/config state
  -h, --help                          Print help
  -V, --version                       Print version
)";
  // All three ways of asking for help must print this exact text.
  EXPECT_EQ(help_of({"--help"}), expected);
  EXPECT_EQ(help_of({"-h"}), expected);
  EXPECT_EQ(help_of({"help"}), expected);
}

// Text printed after func's options and joined into expected below. This raw string ends without a
// newline, so the closing '\n' is added there.
const std::string func_after_help = R"(Categories:
  Layout: split-h, split-v, close-tile, reset-layout, toggle-direction, set-ratio, swap-tiles, maximize, focus-tile, focus-direction, rename-tile, get-layout, list-tiles, get-tab-groups, show-layout, show-tree
  Workspaces: list-workspaces, create-workspace, switch-workspace, setup, list-user-tiles
  Shells: list-shells, create-shell, close-shell, write-to-shell, run, get-shell-output, get-terminal-names
  Session: get-session, list-users, get-role, get-ownership, adopt-shell
  Chat: get-chat, send-chat, broadcast-event
  Agents: list-agents, get-agent-cost, list-agent-sessions, get-agent-events
  Tunnels: list-tunnels
  Notifications: toast, notify

Targeting:
  Use `--client <id>` to run a command on one specific connected client from `list-users`.
  This applies to most live client-executed commands, especially layout, workspace, focus, write, chat, and notification actions.
  Use `list-user-tiles` to inspect a client's current workspace before targeting it.
  Prefer a desktop client for browser-tile commands such as `setup ... browser:...`.

Setup tiles syntax:
  Cells are comma-separated in row-major order.
  Use `+` for tabbed items inside one cell.
  Item forms: `shell[:command]`, `tunnel:<port>`, `browser[:url1|url2|...]`.

Run `velto func <command> --help` for command-specific options.)";

TEST(HelpGolden, Func) {
  // The command list follows the variant's declaration order, the same order func_grammar_test
  // checks, with help last. The options list shows only --session, --client and help; top-level
  // options such as --token are not listed.
  const std::string expected = R"(Remote session management

Usage: velto func [OPTIONS] <COMMAND>

Commands:
  split-h              Split a tile on the target client's current workspace horizontally
  split-v              Split a tile on the target client's current workspace vertically
  close-tile           Close a tile on the target client's current workspace
  reset-layout         Reset the target client's current workspace layout to a balanced grid
  toggle-direction     Toggle a split direction (H/V) on the target client's workspace
  set-ratio            Set a split ratio (0.1-0.9) on the target client's workspace
  swap-tiles           Swap two tiles on the target client's current workspace
  maximize             Maximize a tile on the target client's current workspace
  focus-tile           Focus a tile on the target client's current workspace
  focus-direction      Focus a neighboring tile on the target client's workspace
  rename-tile          Rename a tile on the target client's current workspace
  get-layout           Print the target client's current workspace layout as JSON
  list-tiles           List tiles on the target client's current workspace
  get-tab-groups       List tab groups on the target client's current workspace
  list-workspaces      List workspace pages for the target client
  create-workspace     Create a new workspace page for the target client
  switch-workspace     Switch the target client to a workspace page
  list-user-tiles      List tiles for a specific connected user/client
  setup                Set up a grid/workspace layout on the target client
  list-shells          List session shells visible to the target client
  create-shell         Create a new shell on the target client's workspace
  close-shell          Close a shell from the target client's workspace
  write-to-shell       Write/type into a shell on the target client
  run                  Execute a command in the target client's focused or specified tile
  get-shell-output     Get terminal output from a shell
  get-terminal-names   Get shell names/titles as seen by the target client
  get-session          Session metadata (name, users, etc.)
  list-users           List connected users
  get-role             Get current user's role
  get-ownership        Shell ownership info
  adopt-shell          Adopt a shell into the target client's workspace
  get-chat             Get chat history
  send-chat            Send a chat message from the target client
  broadcast-event      Broadcast plugin event
  list-agents          List active AI agents
  get-agent-cost       Token usage and cost summary
  list-agent-sessions  List agent sessions
  get-agent-events     Get agent session events
  list-tunnels         List tunnel ports
  toast                Show a toast notification on the target client
  notify               Send a browser/desktop notification on the target client
  select-tab           Switch to a tab by index within a tile
  next-tab             Switch to the next tab in a tile
  prev-tab             Switch to the previous tab in a tile
  show-layout          ASCII art visualization of current layout
  show-tree            Tree view of layout hierarchy
  help                 Print this message or the help of the given subcommand(s)

Options:
      --session <SESSION>  Session name (defaults to active session)
      --client <CLIENT>    Target a specific connected client ID from `velto func list-users`
  -h, --help               Print help

)" + func_after_help + "\n";
  // Both the option and the help subcommand must yield the same func help.
  EXPECT_EQ(help_of({"func", "--help"}), expected);
  EXPECT_EQ(help_of({"help", "func"}), expected);
  // A bare `func` shows the same help, on standard error, as a usage error.
  const ParseOutcome bare = parse(std::vector<std::string>{"velto", "func"}, {});
  EXPECT_EQ(bare.exit_status, 2);
  // A bare func prints the same full help, byte for byte, but on standard error and with status 2.
  EXPECT_EQ(bare.err, expected);
}

TEST(HelpGolden, FuncSubcommandShowsGlobalOptionsAndValueHelp) {
  // Subcommand help lists func's --session and --client after the subcommand's own options, and an
  // enumerated positional gets a possible-values block with each value's own help.
  EXPECT_EQ(help_of({"func", "focus-direction", "--help"}),
            R"(Focus a neighboring tile on the target client's workspace

Usage: velto func focus-direction [OPTIONS] <DIRECTION>

Arguments:
  <DIRECTION>  Direction: left, right, up, down

               Possible values:
               - left:  Focus the tile to the left
               - right: Focus the tile to the right
               - up:    Focus the tile above
               - down:  Focus the tile below

Options:
      --session <SESSION>  Session name (defaults to active session)
      --client <CLIENT>    Target a specific connected client ID from `velto func list-users`
  -h, --help               Print help
)");
  // -h works at this depth as well; --kind shows its default of info and, unlike a direction, no
  // possible-values block.
  EXPECT_EQ(help_of({"func", "toast", "-h"}),
            R"(Show a toast notification on the target client

Usage: velto func toast [OPTIONS] <MESSAGE>

Arguments:
  <MESSAGE>  Message

Options:
      --kind <KIND>        Kind: info, success, error [default: info]
      --session <SESSION>  Session name (defaults to active session)
      --client <CLIENT>    Target a specific connected client ID from `velto func list-users`
  -h, --help               Print help
)");
}

TEST(HelpGolden, LogsSubcommands) {
  // logs has no options of its own besides help, so its usage line shows only <COMMAND>.
  EXPECT_EQ(help_of({"logs", "--help"}), R"(Manage diagnostic logs

Usage: velto logs <COMMAND>

Commands:
  export   Export diagnostic logs as an encrypted bundle
  clear    Clear all stored diagnostic logs
  status   Show diagnostic log status (count, db size)
  decrypt  Decrypt a .vlxlog/.vxl file (team-only)
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)");
  // decrypt takes both values as positionals; the parse table checks that a --key option is
  // rejected.
  const std::string decrypt_help = R"(Decrypt a .vlxlog/.vxl file (team-only)

Usage: velto logs decrypt <KEY> <INPUT>

Arguments:
  <KEY>    Hex-encoded P-256 private key (scalar)
  <INPUT>  Path to the encrypted .vlxlog/.vxl file

Options:
  -h, --help  Print help
)";
  // The help subcommand accepts a nested path and must give the same text as --help on the nested
  // subcommand.
  EXPECT_EQ(help_of({"help", "logs", "decrypt"}), decrypt_help);
  EXPECT_EQ(help_of({"logs", "decrypt", "--help"}), decrypt_help);
}

}  // namespace

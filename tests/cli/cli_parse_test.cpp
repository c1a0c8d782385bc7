/*
 * Table-driven tests of velto::cli::parse. Each Case gives a command line and an environment. It
 * expects either a Cli equal to one built from defaults(), or no Cli with an exit status and some
 * text found on one stream. The ok, fails and prints helpers fill in the usual statuses, and with,
 * func and command build the expected Cli by changing the defaults. Further tests check the
 * invoked program name in usage lines and that help hides the token. They also check the errors
 * thrown by the from_matches readers when given hand-made Matches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "cli/cli.hpp"
#include "velto_core/build_config.hpp"

using namespace velto::cli;
using velto::cli::DirectionArg;
using velto::cli::FuncCommands;
using velto::sandbox::SandboxMode;
using Logs = velto::cli::LogsCommand;

namespace {

// Adds a program name as argv[0], because parse takes the invoked name from the first element (see
// UsageShowsTheInvokedName).
ParseOutcome run(std::vector<std::string> args, const Environment& env = {}) {
  args.insert(args.begin(), "velto");
  return parse(args, env);
}

// The Cli that parse yields with no arguments and no environment: every field default-constructed
// except server, which takes the build's default address.
Cli defaults() {
  Cli cli;
  cli.server = velto_core::build::default_server;
  return cli;
}

// Builds an expected Cli by applying change to defaults(), so each case states only the fields it
// alters.
Cli with(const std::function<void(Cli&)>& change) {
  Cli cli = defaults();
  change(cli);
  return cli;
}

// Expected Cli for a func command, with value wrapped in FuncCommands next to the session and
// client, which stay empty unless given.
Cli func(FuncCommands::Value value, std::optional<std::string> session = {},
         std::optional<std::uint32_t> client = {}) {
  return with([&](Cli& c) {
    c.command = Commands{Commands::Func{FuncCommands{std::move(value)}, session, client}};
  });
}

// For a subcommand row that changes nothing else in the Cli.
Cli command(Commands value) {
  return with([&](Cli& c) { c.command = std::move(value); });
}

// One table row. When cli is set, success is expected and the fields after it are not read by the
// test body.
struct Case {
  std::string label;
  std::vector<std::string> args;
  Environment env;
  // Expected outcome: a parsed value, or an exit status with text on one stream.
  std::optional<Cli> cli;
  // Expected exit status when cli is empty: 2 for usage errors, 0 for help and version output.
  int status = 0;
  // Substring expected on standard output; an empty value means the stream itself must be empty.
  std::string out_has;
  // Same rule for standard error: empty means nothing may be written there.
  std::string err_has;
};

// Test names and failure messages show the case's command line, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label << ':';
  // Each argument is printed raw after a space, so an empty argument shows as a doubled space.
  for (const auto& a : c.args) *os << ' ' << a;
}

// Success row: status stays 0 and both text fields stay empty.
Case ok(std::string label, std::vector<std::string> args, Cli cli, Environment env = {}) {
  return {std::move(label), std::move(args), std::move(env), std::move(cli)};
}

// Usage-error row: status 2, empty environment, nothing on standard output, err_has on standard
// error.
Case fails(std::string label, std::vector<std::string> args, std::string err_has) {
  return {std::move(label), std::move(args), {}, std::nullopt, 2, "", std::move(err_has)};
}

// Help-style row: status 0, text on standard output, standard error empty.
Case prints(std::string label, std::vector<std::string> args, std::string out_has) {
  return {std::move(label), std::move(args), {}, std::nullopt, 0, std::move(out_has), ""};
}

// The tail of a top-level usage error: a blank line, the usage line and the hint to try --help,
// appended where a row checks the whole ending.
const std::string usage_hint =
    "\n\nUsage: velto [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n";

// Rows are grouped by topic, and the expected texts hold these rules. An option may be given only
// once, even when split between the top level and a subcommand. A value may not be empty or look
// like an option. After --client or --tile a leading '-' is read as an option, so '-1' there is a
// missing value, while '--client=-1' reaches the range check. Arguments in errors are quoted with
// control characters escaped. Text values must be valid UTF-8, while paths need not be.
std::vector<Case> cases() {
  using F = FuncCommands;
  // Help follows argument order: --help before an unknown option prints help with status 0, but an
  // error met earlier wins. A bare sandbox, func or logs prints its help on standard error with
  // status 2. set-ratio accepts decimal floats such as '.5' or '5e-1' with no range check and
  // rejects hexadecimal and leading spaces. --tunnel accepts decimal integers only, and a control
  // character encoded in UTF-8 shows as its escaped code point.
  return {
      // Defaults and the environment.
      ok("no arguments", {}, defaults()),
      ok("server from env", {}, with([](Cli& c) { c.server = "http://env:1"; }),
         {{"VELTO_SERVER", "http://env:1"}}),
      ok("server option beats env", {"--server", "http://cli:2"},
         with([](Cli& c) { c.server = "http://cli:2"; }), {{"VELTO_SERVER", "http://env:1"}}),
      // One trailing slash goes, wherever the address came from; a second one is the user's.
      ok("server trailing slash dropped", {"--server", "http://cli:2/"},
         with([](Cli& c) { c.server = "http://cli:2"; })),
      ok("server trailing slash dropped once", {"--server", "http://cli:2//"},
         with([](Cli& c) { c.server = "http://cli:2/"; })),
      ok("env server trailing slash dropped", {}, with([](Cli& c) { c.server = "http://env:1"; }),
         {{"VELTO_SERVER", "http://env:1/"}}),
      ok("token from env", {}, with([](Cli& c) { c.token = "env-key"; }),
         {{"VELTO_TOKEN", "env-key"}}),
      ok("token option beats env", {"--token", "X"}, with([](Cli& c) { c.token = "X"; }),
         {{"VELTO_TOKEN", "env-key"}}),
      ok("unrelated env ignored", {}, defaults(), {{"TOKEN", "x"}, {"VELTO_TOKENS", "y"}}),

      // Options and their values.
      ok("every flag",
         {"-qv", "--enable-readers", "--open-tunnel", "--no-app", "--no-browser", "--no-copy",
          "--no-viewer-auth", "--sandbox-ro", "--sandbox-bridge-claude-auth",
          "--sandbox-bridge-codex-auth", "--sandbox-bridge-opencode-auth"},
         with([](Cli& c) {
           // Chained assignment sets all twelve boolean flags; '-qv' is a cluster of short flags
           // that sets both quiet and verbose.
           c.quiet = c.verbose = c.enable_readers = c.open_tunnel = c.no_app = c.no_browser =
               c.no_copy = c.no_viewer_auth = c.sandbox_ro = c.sandbox_bridge_claude_auth =
                   c.sandbox_bridge_codex_auth = c.sandbox_bridge_opencode_auth = true;
         })),
      ok("tunnel lists append in order", {"--tunnel", "3000,8080", "--tunnel=5173"},
         with([](Cli& c) {
           // Two occurrences, one split on a comma and one given with '=', build one list in
           // command-line order: 3000, 8080, then 5173.
           c.tunnel = {3000, 8080, 5173};
         })),
      ok("tunnel bounds", {"--tunnel", "1,65535,+80"}, with([](Cli& c) {
           // Both ends of 1..=65535 are accepted, and a leading '+' is dropped, so '+80' becomes
           // 80.
           c.tunnel = {1, 65535, 80};
         })),
      fails("tunnel out of range", {"--tunnel", "70000"},
            "error: invalid value '70000' for '--tunnel <TUNNEL>': 70000 is not in 1..=65535" +
                usage_hint),
      fails("tunnel port zero", {"--tunnel", "80,0"},
            "error: invalid value '0' for '--tunnel <TUNNEL>': 0 is not in 1..=65535"),
      fails("tunnel zero with a sign", {"--tunnel=+0"}, "0 is not in 1..=65535"),
      fails("tunnel not a number", {"--tunnel", "abc"}, "invalid digit found in string"),
      // Arguments are quoted escaped: a pasted escape sequence never acts on the terminal.
      fails("escape sequence in an option", {"--\x1b[31mx"},
            "unexpected argument '--\\x1b[31mx' found"),
      fails("escape sequence as a subcommand", {"\x1b]0;t\x07"},
            "unrecognized subcommand '\\x1b]0;t\\x07'"),
      fails("escape sequence in a value",
            {"--tunnel",
             "1\xC2\x9B"
             "2J"},
            "invalid value '1\\u{009b}2J' for '--tunnel <TUNNEL>'"),
      fails("tunnel empty piece", {"--tunnel", "3000,"},
            "invalid value '' for '--tunnel <TUNNEL>'"),
      fails("tunnel empty middle piece", {"--tunnel", "3000,,80"},
            "cannot parse integer from empty string"),
      fails("tunnel hexadecimal", {"--tunnel", "0x50"}, "invalid digit"),
      fails("tunnel leading space", {"--tunnel", " 80"}, "invalid digit"),
      ok("sandbox-allow keeps commas", {"--sandbox-allow", "a,b"},
         with([](Cli& c) { c.sandbox_allow = {"a,b"}; })),
      ok("sandbox-allow repeats", {"--sandbox-allow", "a", "--sandbox-allow", "b"},
         with([](Cli& c) {
           // Repeated --sandbox-allow values accumulate, while a comma inside one value stays part
           // of it (previous row).
           c.sandbox_allow = {"a", "b"};
         })),
      ok("sandbox path taken as typed", {"--sandbox", "~/x/../y"},
         with([](Cli& c) { c.sandbox = "~/x/../y"; })),
      ok("path with invalid UTF-8", {"--sandbox", "/tmp/\xff"},
         with([](Cli& c) { c.sandbox = "/tmp/\xff"; })),
      fails("sandbox without value", {"--sandbox"},
            "error: a value is required for '--sandbox <PATH>' but none was supplied"),
      fails("sandbox empty value", {"--sandbox", ""}, "a value is required for '--sandbox <PATH>'"),
      fails("sandbox empty after equals", {"--sandbox="},
            "a value is required for '--sandbox <PATH>'"),
      fails("sandbox-allow empty", {"--sandbox-allow="},
            "a value is required for '--sandbox-allow <PATH>'"),
      fails("option value looks like an option", {"--sandbox", "--no-app"}, "a value is required"),
      ok("sandbox-ro alone", {"--sandbox-ro"}, with([](Cli& c) { c.sandbox_ro = true; })),
      ok("empty name after equals", {"--name="}, with([](Cli& c) { c.name = ""; })),
      ok("empty name as next argument", {"--name", ""}, with([](Cli& c) { c.name = ""; })),
      ok("empty env server kept", {}, with([](Cli& c) { c.server = ""; }), {{"VELTO_SERVER", ""}}),
      fails("text with invalid UTF-8", {"--name", "a\xff"},
            "error: invalid UTF-8 was detected in one or more arguments"),
      {"env text with invalid UTF-8",
       {},
       {{"VELTO_TOKEN", "a\xc3"}},
       std::nullopt,
       2,
       "",
       "invalid UTF-8"},
      fails("flag twice", {"-q", "-q"},
            "error: the argument '--quiet' cannot be used multiple times"),
      fails("flag twice in one cluster", {"-qq"}, "'--quiet' cannot be used multiple times"),
      fails("flag twice mixed forms", {"--verbose", "-v"},
            "'--verbose' cannot be used multiple times"),
      fails("option twice", {"--name", "a", "--name", "b"},
            "the argument '--name <NAME>' cannot be used multiple times"),
      fails("server twice across levels", {"--server", "a", "login", "--server", "b"},
            "'--server <SERVER>' cannot be used multiple times"),
      fails("flag with a value", {"--quiet=1"}, "unexpected value '1' for '--quiet' found"),
      ok("sandbox mode trusted", {"--sandbox-mode", "trusted"},
         with([](Cli& c) { c.sandbox_mode = SandboxMode::Trusted; })),
      fails("sandbox mode invalid", {"--sandbox-mode", "Trusted"},
            "error: invalid value 'Trusted' for '--sandbox-mode <SANDBOX_MODE>'\n"
            "  [possible values: isolated, trusted]\n"),
      fails("unknown option", {"--bogus"},
            "error: unexpected argument '--bogus' found" + usage_hint),
      fails("unknown short", {"-x"}, "unexpected argument '-x' found"),
      fails("unknown subcommand", {"bogus"}, "error: unrecognized subcommand 'bogus'"),
      fails("version below the top", {"login", "-V"}, "unexpected argument '-V' found"),

      // Global options.
      ok("server before a subcommand", {"--server", "S", "func", "list-users"}, with([](Cli& c) {
           // Global options such as --server give the same Cli before or after a subcommand (next
           // row).
           c.server = "S";
           c.command = Commands{Commands::Func{FuncCommands{F::ListUsers{}}, {}, {}}};
         })),
      ok("server after a subcommand", {"func", "list-users", "--server", "S"}, with([](Cli& c) {
           c.server = "S";
           c.command = Commands{Commands::Func{FuncCommands{F::ListUsers{}}, {}, {}}};
         })),
      ok("token after func", {"func", "list-users", "--token", "K"}, with([](Cli& c) {
           // The option's value replaces the VELTO_TOKEN value even when given after the func
           // subcommand.
           c.command = Commands{Commands::Func{FuncCommands{F::ListUsers{}}, {}, {}}};
           c.token = "K";
         }),
         {{"VELTO_TOKEN", "env"}}),
      ok("token between func and its command", {"func", "--token=K", "list-users"},
         with([](Cli& c) {
           // A global option may even sit between func and its own subcommand.
           c.command = Commands{Commands::Func{FuncCommands{F::ListUsers{}}, {}, {}}};
           c.token = "K";
         })),
      ok("server after login", {"login", "--server=S"}, with([](Cli& c) {
           // Only global options carry into subcommands: --server works after login, while --quiet
           // there is rejected (next row).
           c.server = "S";
           c.command = Commands{Commands::Login{}};
         })),
      fails("top-level option after a subcommand", {"login", "--quiet"},
            "unexpected argument '--quiet'"),

      // Subcommands.
      ok("login with token", {"login", "--token", "t"}, command({Commands::Login{"t"}})),
      ok("login token does not read env", {"login"}, with([](Cli& c) {
           // login's own --token is separate from the top-level token: with no option the login
           // record stays empty, while the environment value still fills c.token.
           c.token = "env";
           c.command = Commands{Commands::Login{}};
         }),
         {{"VELTO_TOKEN", "env"}}),
      ok("logout", {"logout"}, command({Commands::Logout{}})),
      ok("bystand", {"bystand"}, command({Commands::Bystand{}})),
      ok("update check", {"update", "--check"}, command({Commands::Update{true}})),
      ok("update", {"update"}, command({Commands::Update{false}})),
      ok("tools bootstrap", {"tools", "bootstrap-defaults"},
         command({Commands::Tools{{ToolsCommand::BootstrapDefaults{}}}})),
      ok("sandbox allow rw", {"sandbox", "allow", "/p", "--rw"},
         command({Commands::Sandbox{{SandboxCommand::Allow{"/p", true}}}})),
      ok("sandbox deny", {"sandbox", "deny", "/p"},
         command({Commands::Sandbox{{SandboxCommand::Deny{"/p"}}}})),
      ok("sandbox list", {"sandbox", "list"},
         command({Commands::Sandbox{{SandboxCommand::List{}}}})),
      fails("sandbox allow without path", {"sandbox", "allow"},
            "error: the following required arguments were not provided:\n  <PATH>\n\n"
            "Usage: velto sandbox allow [OPTIONS] <PATH>\n"),
      fails("sandbox allow empty path", {"sandbox", "allow", ""},
            "a value is required for '<PATH>'"),
      {"bare sandbox",
       {"sandbox"},
       {},
       std::nullopt,
       2,
       "",
       "Manage the persistent sandbox allow-list\n\nUsage: velto sandbox <COMMAND>\n"},
      {"bare func", {"func"}, {}, std::nullopt, 2, "", "Usage: velto func [OPTIONS] <COMMAND>\n"},
      {"bare logs", {"logs"}, {}, std::nullopt, 2, "", "Usage: velto logs <COMMAND>\n"},
      fails("sandbox with an option only", {"sandbox", "--server", "x"},
            "error: 'velto sandbox' requires a subcommand but one was not provided\n"
            "  [subcommands: allow, deny, list, help]\n"),
      fails("tools with an option only", {"tools", "--server=x"},
            "'velto tools' requires a subcommand"),
      prints("help subcommand", {"help", "sandbox"},
             "Manage the persistent sandbox allow-list\n\nUsage: velto sandbox <COMMAND>\n"),
      prints("help of a nested subcommand", {"help", "sandbox", "allow"},
             "Usage: velto sandbox allow [OPTIONS] <PATH>\n"),
      prints("nested help subcommand", {"sandbox", "help", "deny"},
             "Usage: velto sandbox deny <PATH>\n"),
      prints("help alone", {"help"}, "Usage: velto [OPTIONS] [COMMAND]\n"),
      prints("help of help", {"help", "--help"}, "Usage: velto help [COMMAND]...\n"),
      fails("help of an unknown command", {"help", "nope"}, "unrecognized subcommand 'nope'"),
      prints("short help", {"-h"}, "Usage: velto [OPTIONS] [COMMAND]\n"),
      prints("help wins over later errors", {"--help", "--bogus"}, "Usage: velto"),
      fails("earlier errors win over help", {"--bogus", "--help"}, "unexpected argument '--bogus'"),
      prints("subcommand help", {"update", "--help"},
             "Check for updates and optionally self-update\n\nUsage: velto update [OPTIONS]\n"),
      {"version", {"--version"}, {}, std::nullopt, 0, "velto 0.4.3\n", ""},
      {"short version", {"-V"}, {}, std::nullopt, 0, "velto 0.4.3\n", ""},

      // logs
      ok("logs export", {"logs", "export", "-o", "out.vxl"},
         command({Commands::Logs{{Logs::Export{"out.vxl"}}}})),
      ok("logs export attached short value", {"logs", "export", "-oout.vxl"},
         command({Commands::Logs{{Logs::Export{"out.vxl"}}}})),
      ok("logs export default", {"logs", "export"}, command({Commands::Logs{{Logs::Export{}}}})),
      ok("logs clear", {"logs", "clear"}, command({Commands::Logs{{Logs::Clear{}}}})),
      ok("logs status", {"logs", "status"}, command({Commands::Logs{{Logs::Status{}}}})),
      ok("logs decrypt", {"logs", "decrypt", "ab01", "in.vxl"},
         command({Commands::Logs{{Logs::Decrypt{"ab01", "in.vxl"}}}})),
      ok("logs decrypt key from standard input", {"logs", "decrypt", "-", "in.vxl"},
         command({Commands::Logs{{Logs::Decrypt{"-", "in.vxl"}}}})),
      fails("logs decrypt without input", {"logs", "decrypt", "ab01"},
            "the following required arguments were not provided:\n  <INPUT>\n"),
      fails("logs decrypt key as an option", {"logs", "decrypt", "--key", "ab01", "in.vxl"},
            "unexpected argument '--key' found"),

      // func
      ok("func session and client after the subcommand",
         {"func", "list-users", "--session", "S", "--client", "7"}, func(F::ListUsers{}, "S", 7)),
      ok("func session and client before the subcommand",
         {"func", "--session=S", "--client=7", "list-users"}, func(F::ListUsers{}, "S", 7)),
      fails("func client negative", {"func", "list-users", "--client", "-1"},
            "a value is required for '--client <CLIENT>' but none was supplied"),
      fails("func client negative inline", {"func", "list-users", "--client=-1"},
            "invalid value '-1' for '--client <CLIENT>': -1 is not in 0..=4294967295"),
      fails("func client too large", {"func", "list-users", "--client=4294967296"},
            "4294967296 is not in 0..=4294967295"),
      ok("ratio decimal", {"func", "set-ratio", "0.5", "--tile", "3"}, func(F::SetRatio{0.5, 3})),
      ok("ratio leading dot", {"func", "set-ratio", ".5"}, func(F::SetRatio{0.5, {}})),
      ok("ratio exponent", {"func", "set-ratio", "5e-1"}, func(F::SetRatio{0.5, {}})),
      ok("ratio out of range kept", {"func", "set-ratio", "2"}, func(F::SetRatio{2.0, {}})),
      fails("ratio hexadecimal", {"func", "set-ratio", "0x1p-1"}, "invalid float literal"),
      fails("ratio with spaces", {"func", "set-ratio", " 0.5"}, "invalid float literal"),
      fails("ratio missing", {"func", "set-ratio"}, "  <RATIO>"),
      ok("direction", {"func", "focus-direction", "left"},
         func(F::FocusDirection{DirectionArg::Left})),
      ok("direction down", {"func", "focus-direction", "down"},
         func(F::FocusDirection{DirectionArg::Down})),
      fails("direction case", {"func", "focus-direction", "Left"},
            "invalid value 'Left' for '<DIRECTION>'\n  [possible values: left, right, up, down]"),
      ok("optional positional absent", {"func", "rename-tile", "build"},
         func(F::RenameTile{"build", {}})),
      ok("optional positional present", {"func", "rename-tile", "build", "3"},
         func(F::RenameTile{"build", 3})),
      fails("extra positional", {"func", "rename-tile", "build", "3", "4"},
            "unexpected argument '4' found"),
      ok("toast default kind", {"func", "toast", "Build done"},
         func(F::Toast{"Build done", "info"})),
      ok("toast any kind", {"func", "toast", "Build done", "--kind", "warning"},
         func(F::Toast{"Build done", "warning"})),
      ok("tile upper bound", {"func", "split-h", "--tile", "4294967295"},
         func(F::SplitH{4294967295U})),
      fails("tile above bound", {"func", "split-h", "--tile", "4294967296"},
            "is not in 0..=4294967295"),
      fails("tile negative", {"func", "split-h", "--tile", "-1"},
            "a value is required for '--tile <TILE>'"),
      fails("tile twice", {"func", "split-h", "--tile", "1", "--tile", "2"},
            "cannot be used multiple times"),
      fails("setup without grid", {"func", "setup", "--tiles", "shell,shell"},
            "the following required arguments were not provided:\n  --grid <GRID>\n\n"
            "Usage: velto func setup [OPTIONS] --grid <GRID>\n"),
      ok("setup", {"func", "setup", "--grid", "2x2", "--tiles", "shell,shell"},
         func(F::Setup{"2x2", "shell,shell", {}})),
      fails("run with an unquoted option", {"func", "run", "ls", "-la"},
            "unexpected argument '-l' found"),
      ok("run quoted", {"func", "run", "ls -la"}, func(F::Run{"ls -la", {}})),
      ok("dash value after double dash", {"func", "send-chat", "--", "-hi"},
         func(F::SendChat{"-hi"})),
      ok("event types kept whole",
         {"func", "get-agent-events", "abc", "--types", "tool_use,message", "--limit", "20"},
         func(F::GetAgentEvents{"abc", "tool_use,message", 20})),
      fails("swap-tiles second key missing", {"func", "swap-tiles", "1"}, "  <KEY_B>"),
      fails("unknown func command", {"func", "nope"}, "unrecognized subcommand 'nope'"),
  };
}

// Parameterized over Case; the fixture adds no state of its own.
class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, Outcome) {
  const Case& c = GetParam();
  const ParseOutcome outcome = run(c.args, c.env);
  // A success row must leave both streams empty and return a Cli equal to the expected one.
  if (c.cli) {
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    // ASSERT ends the test if no Cli came back, before the dereference below.
    ASSERT_TRUE(outcome.cli.has_value());
    EXPECT_TRUE(*outcome.cli == *c.cli);
    return;
  }
  // Failure and help rows must match the status and return no Cli, so help and version end parsing
  // instead of yielding a command.
  EXPECT_EQ(outcome.exit_status, c.status);
  EXPECT_FALSE(outcome.cli.has_value());
  // An empty expectation makes the stream's emptiness part of the check, rather than leaving it
  // unchecked.
  if (c.out_has.empty()) {
    EXPECT_EQ(outcome.out, "");
  } else {
    EXPECT_NE(outcome.out.find(c.out_has), std::string::npos) << outcome.out;
  }
  if (c.err_has.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << outcome.err;
  }
}

// Makes a label into a test name by replacing each character that is not a letter or digit with
// '_', e.g. 'tunnel out of range' becomes 'tunnel_out_of_range'. The cast to unsigned char keeps
// isalnum defined for bytes above 127. Labels must stay distinct after this mapping, because
// GoogleTest rejects duplicate parameter names.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char ch : info.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// cases() is evaluated once, when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Cli, ParseTable, ::testing::ValuesIn(cases()), case_name);

TEST(Cli, UsageShowsTheInvokedName) {
  // Usage lines use the last path component of argv[0], so '/opt/tools/vx' appears as 'vx'.
  const std::vector<std::string> argv{"/opt/tools/vx", "--bogus"};
  const ParseOutcome outcome = parse(argv, {});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_NE(outcome.err.find("\nUsage: vx [OPTIONS] [COMMAND]\n"), std::string::npos)
      << outcome.err;

  // An empty argv, with no program name at all, still parses to a Cli.
  const ParseOutcome nameless = parse(std::vector<std::string>{}, {});
  ASSERT_TRUE(nameless.cli.has_value());
  // The version line uses the fixed program name rather than argv[0], so 'vx -V' still prints
  // 'velto 0.4.3'.
  const ParseOutcome version = parse(std::vector<std::string>{"vx", "-V"}, {});
  EXPECT_EQ(version.out, "velto 0.4.3\n");
}

TEST(Cli, HelpNeverShowsTheTokenValue) {
  const ParseOutcome outcome = run({"--help"}, {{"VELTO_TOKEN", "secret-key-123"}});
  EXPECT_EQ(outcome.exit_status, 0);
  // The environment's token value must not appear in help; only the [env: VELTO_TOKEN] marker may.
  EXPECT_EQ(outcome.out.find("secret-key-123"), std::string::npos);
  EXPECT_NE(outcome.out.find("[env: VELTO_TOKEN]"), std::string::npos);
  // --server does not appear in the top-level help at all, though the parse table shows the option
  // is accepted.
  EXPECT_EQ(outcome.out.find("--server"), std::string::npos);
}

// The records' readers are a safety net behind the parser; their failures carry the texts
// start-up prints with the top-level usage line.
TEST(Cli, RecordErrorsAreFormattedWithTheTopLevelUsage) {
  // Hand-made Matches with server and sandbox_mode set and a sandbox subcommand whose own Matches
  // is empty, so the sandbox reader finds no subcommand.
  Matches top;
  top.values["server"] = {"s"};
  top.values["sandbox_mode"] = {"isolated"};
  Matches sandbox;
  top.subcommand_name = "sandbox";
  top.subcommand = std::make_shared<const Matches>(sandbox);
  try {
    Cli::from_matches(top);
    FAIL() << "expected an error";
  } catch (const CommandLineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MissingSubcommand);
    // command_definition renders a reader error the way the parser renders its own: 'error: ' in
    // front, then the top-level usage tail for the given program name.
    EXPECT_EQ(Cli::command_definition(error, "velto"),
              "error: A subcommand is required but one was not provided." + usage_hint);
  }

  // An unknown subcommand name is reported by name, as InvalidSubcommand.
  top.subcommand_name = "nope";
  try {
    Cli::from_matches(top);
    FAIL() << "expected an error";
  } catch (const CommandLineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidSubcommand);
    EXPECT_STREQ(error.what(), "The subcommand 'nope' wasn't recognized");
  }

  // With no subcommand, reading goes on to the fields, and removing server makes it the missing
  // argument.
  top.subcommand_name.reset();
  top.values.erase("server");
  try {
    Cli::from_matches(top);
    FAIL() << "expected an error";
  } catch (const CommandLineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MissingArgument);
    EXPECT_STREQ(error.what(), "The following required argument was not provided: server");
  }
}

TEST(Cli, LogsRecordErrors) {
  Matches logs;
  // Runs the logs reader on the current logs Matches and returns its error text, or 'no error' if
  // it returns normally.
  auto message = [&] {
    try {
      Logs::from_matches(logs);
    } catch (const CommandLineError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(), "A subcommand is required but one was not provided.");
  // decrypt needs both key and input; each is supplied alone in turn so both names get reported.
  Matches decrypt;
  decrypt.values["input"] = {"in.vxl"};
  logs.subcommand_name = "decrypt";
  logs.subcommand = std::make_shared<const Matches>(decrypt);
  EXPECT_EQ(message(), "The following required argument was not provided: key");
  decrypt.values.erase("input");
  decrypt.values["key"] = {"ab"};
  // make_shared copied decrypt when it was first attached, so the edited decrypt has to be
  // attached again before the reader sees it.
  logs.subcommand = std::make_shared<const Matches>(decrypt);
  EXPECT_EQ(message(), "The following required argument was not provided: input");
  // An unknown name fails even while the decrypt Matches is still attached.
  logs.subcommand_name = "purge";
  EXPECT_EQ(message(), "The subcommand 'purge' wasn't recognized");
}

TEST(Cli, FuncRecordErrors) {
  // set-ratio with an empty Matches, so its required ratio positional is missing.
  const Matches func{.values = {},
                     .subcommand_name = "set-ratio",
                     .subcommand = std::make_shared<const Matches>()};
  try {
    FuncCommands::from_matches(func);
    FAIL() << "expected an error";
  } catch (const CommandLineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MissingArgument);
    EXPECT_STREQ(error.what(), "The following required argument was not provided: ratio");
  }
}

}  // namespace

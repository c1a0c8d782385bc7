/*
 * Checks the func grammar against the FuncCommands::Value variant. lines holds one accepted
 * command line per subcommand, in the same order as the variant's alternatives. Parsing line i
 * must therefore select alternative i, and subcommand_name must give back the line's first word.
 */
#include <gtest/gtest.h>

#include "cli/cli.hpp"

using namespace velto::cli;
using velto::cli::FuncCommands;

namespace {

// One accepted command line per subcommand, in declaration order.
const std::vector<std::vector<std::string>> lines = {
    {"split-h", "--tile", "1"},
    {"split-v"},
    {"close-tile", "--tile", "2"},
    {"reset-layout"},
    {"toggle-direction"},
    {"set-ratio", "0.3"},
    {"swap-tiles", "1", "2"},
    {"maximize"},
    {"focus-tile", "4"},
    {"focus-direction", "up"},
    {"rename-tile", "x"},
    {"get-layout"},
    {"list-tiles"},
    {"get-tab-groups"},
    {"list-workspaces"},
    {"create-workspace"},
    {"switch-workspace", "1"},
    {"list-user-tiles", "9"},
    {"setup", "--grid", "1x2"},
    {"list-shells"},
    {"create-shell", "--cwd", "/tmp"},
    {"close-shell", "3"},
    {"write-to-shell", "3", "ls\n"},
    {"run", "make"},
    {"get-shell-output", "3", "--chunks", "5"},
    {"get-terminal-names"},
    {"get-session"},
    {"list-users"},
    {"get-role"},
    {"get-ownership"},
    {"adopt-shell", "3"},
    {"get-chat"},
    {"send-chat", "hi"},
    {"broadcast-event", "t", "--data", "{}"},
    {"list-agents"},
    {"get-agent-cost"},
    {"list-agent-sessions"},
    {"get-agent-events", "s"},
    {"list-tunnels"},
    {"toast", "m"},
    {"notify", "t", "--body", "b"},
    {"select-tab", "0"},
    {"next-tab"},
    {"prev-tab", "--tile", "1"},
    {"show-layout"},
    {"show-tree"},
};

TEST(FuncCommands, EverySubcommandParsesToItsOwnVariant) {
  // Adding a variant alternative without a line here, or a line without an alternative, fails this
  // check first.
  ASSERT_EQ(lines.size(), std::variant_size_v<FuncCommands::Value>);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> argv{"velto", "func"};
    argv.insert(argv.end(), lines[i].begin(), lines[i].end());
    const ParseOutcome outcome = parse(argv, {});
    ASSERT_TRUE(outcome.cli && outcome.cli->command) << lines[i][0] << ": " << outcome.err;
    const auto& func = std::get<Commands::Func>(outcome.cli->command->value);
    // The index check holds only while lines follow declaration order; reordering either side
    // breaks it.
    EXPECT_EQ(func.command.value.index(), i) << lines[i][0];
    EXPECT_EQ(velto::cli::subcommand_name(func.command), lines[i][0]);
  }
}

// Only one-word lines are tried, except for four skipped by name; for each remaining one an extra
// '7' must be a usage error with status 2.
TEST(FuncCommands, SubcommandsWithoutArgumentsRejectOne) {
  for (const auto& line : lines) {
    if (line.size() != 1 || line[0] == "split-v" || line[0] == "toggle-direction" ||
        line[0] == "maximize" || line[0] == "next-tab") {
      continue;
    }
    const ParseOutcome outcome = parse(std::vector<std::string>{"velto", "func", line[0], "7"}, {});
    EXPECT_EQ(outcome.exit_status, 2) << line[0];
  }
}

}  // namespace

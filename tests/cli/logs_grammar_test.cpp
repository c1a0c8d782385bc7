// The `velto logs` subcommands as the command line reads them.
#include "cli/logs_grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

using velto::cli::LogsCommand;

TEST(LogsCommandLine, KeyFromStandardInputParses) {
  const std::vector<std::string> args = {"velto", "logs", "decrypt", "-", "in.vxl"};
  const auto outcome = velto::cli::parse(args, {});
  ASSERT_TRUE(outcome.cli) << outcome.err;
  using velto::cli::Commands;
  EXPECT_EQ(outcome.cli->command,
            (Commands{Commands::Logs{{LogsCommand::Decrypt{"-", "in.vxl"}}}}));
}

}  // namespace

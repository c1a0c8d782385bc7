// The start-up files' fixed values: the tool-state line sends the report set up for it, with
// the shell's token, whatever characters the report holds.
#include "shell/detail/startup_files.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "velto_core/process.hpp"

namespace velto::shell {
namespace {

TEST(ToolStateLine, SendsTheReportWithTheShellsToken) {
  // Reports hold ids, Base64 and separators; quotes and expansions must stay text too.
  const std::string report = "detected=bat;config=e30=;x='$(id)`id`\"";
  const auto result = velto_core::run_process(
      {.argv = {"sh", "-c", tool_state_line(report)},
       .env = std::vector<std::string>{"VELTO_OSC_AUTH=tok", "PATH=/usr/bin:/bin"},
       .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(result.success()) << result.err;
  EXPECT_EQ(result.out, "\x1b]7340;auth=tok;detected=bat;config=e30=;x='$(id)`id`\"\x07");
}

}  // namespace
}  // namespace velto::shell

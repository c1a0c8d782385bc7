/*
 * Checks the report the runner builds at startup from the shell settings. With no settings, both
 * the direct call and the task form give nothing and create no data bin directory. With settings,
 * each must equal osc_7340_report built from a hand-made ToolState and the fixture's config. The
 * fixture points the config and data directories into an isolated home, sets BAT_THEME, installs
 * stub bat and btm scripts and writes a config that enables btm with a rate of 2, so detection
 * always sees the same input.
 */
#include "runner/tool_state_report.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/fake_commands.hpp"
#include "support/isolated_home.hpp"
#include "tools/config.hpp"
#include "tools/state_report.hpp"

namespace {

namespace fs = std::filesystem;
using velto::runner::startup_tool_state_report;
using velto::runner::startup_tool_state_report_task;
using velto::terminal::ShellSettings;

class StartupReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELTO_CONFIG_DIR", (env.dir / "config").c_str(), 1);
    ::setenv("VELTO_DATA_DIR", (env.dir / "data").c_str(), 1);
    ::setenv("BAT_THEME", "Nord", 1);
    stubs.add_script("bat", "");
    stubs.add_script("btm", "");
    config.tools["btm"] = velto::tools::ToolEntry{true, {{"rate", 2}}};
    velto::tools::write_tool_config(config);
  }
  // BAT_THEME is cleared after each test so the theme set in SetUp does not leak into other tests.
  void TearDown() override { ::unsetenv("BAT_THEME"); }

  velto::testing::IsolatedHome env;
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  velto::tools::ToolConfig config;
};

TEST_F(StartupReport, NoneWithoutShellSettings) {
  EXPECT_EQ(startup_tool_state_report(std::nullopt), std::nullopt);
  EXPECT_EQ(startup_tool_state_report_task(std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(env.dir / "data" / "bin"));
}

// The stored settings and the sandbox flag of the shell settings reach the report.
TEST_F(StartupReport, ReportsWhatDetectionFinds) {
  velto::tools::ToolState state;
  state.detected = state.enabled = state.in_velto_bin = state.global = {"bat", "btm"};

  const ShellSettings open{.shell = "/bin/zsh"};
  state.host_settings["bat"] = {{"theme", "Nord"}};
  EXPECT_EQ(startup_tool_state_report(open), velto::tools::osc_7340_report(state, config, false));

  const ShellSettings sandboxed{.shell = "/bin/zsh", .sandbox = env.dir / "work"};
  // The sandboxed report is expected to carry no host settings, so the bat theme seen by the open
  // shell must not reach it.
  state.host_settings.clear();
  EXPECT_EQ(startup_tool_state_report_task(sandboxed),
            velto::tools::osc_7340_report(state, config, true));
}

}  // namespace

/*
 * Tests bootstrap_default_tools, which sorts the seven default tools into already present,
 * installed and failed. The detail overload takes the ids found present and an installer callback,
 * so the order of calls and the error texts can be checked without running anything. The public
 * overload runs against fake commands in an isolated home.
 */
#include "tools/bootstrap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/tools.hpp"
#include "support/fake_commands.hpp"
#include "support/isolated_home.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::BootstrapReport;

// The default tools in catalog order; reports list them in this order.
const std::vector<std::string> defaults = {"atuin", "oh_my_zsh", "git_delta", "lazygit",
                                           "bat",   "eza",       "zoxide"};

TEST(Bootstrap, SortsEveryDefaultToolIntoOneList) {
  std::vector<std::string> asked;
  const auto report = velto::tools::detail::bootstrap_default_tools(
      {"bat", "atuin", "btm"}, [&](std::string_view id) {
        asked.emplace_back(id);
        // A thrown Error is reported by its own message only, never its cause. A false return is
        // reported as "tool not found in registry".
        if (id == "lazygit") {
          throw velto::Error("no available install method succeeded for lazygit",
                             velto::Error("hidden cause"));
        }
        return id != "eza";
      });
  EXPECT_EQ(asked,
            (std::vector<std::string>{"oh_my_zsh", "git_delta", "lazygit", "eza", "zoxide"}));
  const BootstrapReport expected{{"atuin", "bat"},
                                 {"oh_my_zsh", "git_delta", "zoxide"},
                                 {{"lazygit", "no available install method succeeded for lazygit"},
                                  {"eza", "tool not found in registry"}}};
  EXPECT_EQ(report, expected);
}

TEST(Bootstrap, EverythingPresentRunsNoCommand) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_DATA_DIR", (env.dir / "data").c_str(), 1);
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  // Every installer exits with failure, but none may be called at all.
  for (const char* program : {"cargo", "brew", "curl", "sudo", "pacman", "dnf"}) {
    stubs.add_script(program, "exit 1");
  }
  for (const char* program : {"atuin", "delta", "lazygit", "bat", "eza"}) {
    std::ofstream(stubs.bin() / program) << "#!/bin/sh\n";
  }
  // zoxide counts as present from the data directory's bin and oh_my_zsh from its script under
  // home, not from PATH.
  fs::create_directories(env.dir / "data" / "bin");
  std::ofstream(env.dir / "data" / "bin" / "zoxide") << "z";
  fs::create_directories(env.dir / "home" / ".oh-my-zsh");
  std::ofstream(env.dir / "home" / ".oh-my-zsh" / "oh-my-zsh.sh") << "#";

  EXPECT_EQ(velto::tools::bootstrap_default_tools(), (BootstrapReport{defaults, {}, {}}));
  EXPECT_TRUE(stubs.calls().empty());
}

TEST(Bootstrap, ToolWithoutUsableRecipeFails) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_DATA_DIR", (env.dir / "data").c_str(), 1);
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  // With curl failing with 22 and no other installer usable, every default tool fails in order
  // with the same message.
  stubs.add_script("curl", "exit 22");
  const auto report = velto::tools::bootstrap_default_tools();
  EXPECT_TRUE(report.already_present.empty());
  EXPECT_TRUE(report.installed.empty());
  ASSERT_EQ(report.failed.size(), defaults.size());
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(report.failed[i].first, defaults[i]);
    EXPECT_EQ(report.failed[i].second, "no available install method succeeded for " + defaults[i]);
  }
}

}  // namespace

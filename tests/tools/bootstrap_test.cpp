#include "tools/bootstrap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tools.hpp"
#include "support/fake_commands.hpp"
#include "support/isolated_home.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::BootstrapReport;

const std::vector<std::string> defaults = {"atuin", "oh_my_zsh", "git_delta", "lazygit",
                                           "bat",   "eza",       "zoxide"};

TEST(Bootstrap, SortsEveryDefaultToolIntoOneList) {
  std::vector<std::string> asked;
  const auto report = velto::tools::detail::bootstrap_default_tools(
      {"bat", "atuin", "btm"}, [&](std::string_view id) {
        asked.emplace_back(id);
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
  for (const char* program : {"cargo", "brew", "curl", "sudo", "pacman", "dnf"}) {
    stubs.add_script(program, "exit 1");
  }
  for (const char* program : {"atuin", "delta", "lazygit", "bat", "eza"}) {
    std::ofstream(stubs.bin() / program) << "#!/bin/sh\n";
  }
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

std::string run_command(const BootstrapReport& report, bool* failed) {
  std::ostringstream out;
  *failed = false;
  try {
    velto::tools::detail::bootstrap_defaults_command(out, [&] { return report; });
  } catch (const velto::Error& e) {
    EXPECT_STREQ(e.what(), "default tool bootstrap incomplete");
    *failed = true;
  }
  return out.str();
}

TEST(BootstrapCommand, PrintsTheReport) {
  const std::string heading =
      "\n  \x1b[1;32mvelto\x1b[0m \x1b[32mtools bootstrap-defaults\x1b[0m\n\n";
  const std::string info = "  \x1b[38;5;8m\u2139\x1b[0m  ";
  bool failed = false;

  EXPECT_EQ(run_command({defaults, {}, {}}, &failed),
            heading + info +
                "Already present: atuin, oh_my_zsh, git_delta, lazygit, bat, eza, zoxide\n\n");
  EXPECT_FALSE(failed);

  EXPECT_EQ(run_command({}, &failed),
            heading + info + "No default tools needed bootstrapping.\n\n");
  EXPECT_FALSE(failed);

  EXPECT_EQ(
      run_command({{"atuin"}, {"bat", "eza"}, {{"lazygit", "no way\x1b[2J"}, {"zoxide", "x"}}},
                  &failed),
      heading + info + "Already present: atuin\n" +
          "  \x1b[32m\u2713\x1b[0m  Installed: bat, eza\n" +
          "  \x1b[33m\u26a0\x1b[0m  Some tools failed to install:\n" +
          "      lazygit: no way\\x1b[2J\n" + "      zoxide: x\n" + "\n");
  EXPECT_TRUE(failed);
}

}  // namespace

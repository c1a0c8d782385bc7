// `velto tools bootstrap-defaults`: the report it prints for each outcome of the bootstrap.
#include "commands/tools.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace {

using velto::tools::BootstrapReport;

const std::vector<std::string> defaults = {"atuin", "oh_my_zsh", "git_delta", "lazygit",
                                           "bat",   "eza",       "zoxide"};

std::string run_command(const BootstrapReport& report, bool* failed) {
  std::ostringstream out;
  *failed = false;
  try {
    velto::commands::detail::bootstrap_defaults(out, [&] { return report; });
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

// `velto tools bootstrap-defaults`: the report it prints for each outcome of the bootstrap, and
// the real program ended by a signal while an install step runs.
#include "commands/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_home.hpp"
#include "support/child_process.hpp"
#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/spawned_process.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velto::tools::BootstrapReport;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

// The install steps run in process groups of their own, which the terminal's interrupt does not
// reach: the program itself ends the running step when a signal ends it, and starts no other.
TEST(BootstrapBinary, ASignalEndsTheRunningInstallStepBeforeItWritesAnything) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    velto::testing::BinaryHome binary;
    static constexpr std::array programs = {"sh",    "cp",  "mv", "mkdir", "env",
                                            "which", "cat", "rm", "sleep"};
    velto::testing::FakeCommands stubs{programs};
    for (const char* other : {"curl", "brew", "sudo", "pacman", "dnf"}) stubs.add(other, 1);
    const fs::path started = binary.home / "cargo.pid";
    const fs::path built = binary.home / "built";
    // cargo: tells its process id, builds for a while, then leaves a file behind. The build
    // outlasts the waits below, so a step that was not ended is told apart.
    stubs.add_script("cargo", "echo $$ > '" + started.string() + ".part' && mv '" +
                                  started.string() + ".part' '" + started.string() +
                                  "'\nsleep 120\n: > '" + built.string() + "'");
    const fs::path data = binary.home / "data";
    velto::testing::SpawnedProcess velto({VELTO_BINARY, "tools", "bootstrap-defaults"},
                                         binary.env({"NO_COLOR=1", "PATH=" + stubs.bin().string(),
                                                     "VELTO_DATA_DIR=" + data.string()}),
                                         binary.home.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << velto.err();
    const pid_t cargo = std::stoi(velto::testing::read_all(started));

    velto.send_signal(signal);
    EXPECT_EQ(velto.wait(30s), 1) << velto.err();
    EXPECT_THAT(velto.err(), HasSubstr("installing the default tools: interrupted by a signal"));
    EXPECT_TRUE(eventually([&] { return velto::testing::process_ended(cargo); }));
    EXPECT_FALSE(fs::exists(built));
    EXPECT_EQ(stubs.calls(),
              std::vector<std::string>{"cargo install atuin --root " + data.string()});
  }
}

}  // namespace

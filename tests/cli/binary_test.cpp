/*
 * Runs the built velto program as a child process and checks its exit status, both output streams
 * and what it leaves in a private home. Each test gets a fresh BinaryTest. Its run() points HOME,
 * XDG_STATE_HOME, XDG_CACHE_HOME and TMPDIR into that home and uses the home as the working
 * directory. files_in_home() then lists everything under the home, so an empty list means the run
 * wrote nothing there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/binary_home.hpp"
#include "velto_core/process.hpp"

namespace fs = std::filesystem;

namespace {

// The built program in its private home, with every XDG directory and TMPDIR inside it, so
// that whatever it leaves behind shows there.
class BinaryTest : public ::testing::Test {
 protected:
  // `stdout_full`: standard output on /dev/full, where every write fails for want of space.
  // `home_value`: HOME, when not the private home (the XDG directories stay in that one).
  velto_core::ProcessResult run(std::vector<std::string> args, bool stdout_full = false,
                                const std::optional<std::string>& home_value = {}) const {
    // The program path goes in first so it becomes argv[0]; the shell wrapper, when asked for, is
    // then put in front of it.
    args.insert(args.begin(), VELTO_BINARY);
    // The argv becomes /bin/sh -c '...' sh velto args. The 'sh' fills $0, so "$@" expands to just
    // the program and its arguments, which exec runs in place of the shell after sending standard
    // output to /dev/full.
    if (stdout_full) args.insert(args.begin(), {"/bin/sh", "-c", R"(exec "$@" >/dev/full)", "sh"});
    // Only HOME can be overridden through home_value; the XDG directories and TMPDIR stay inside
    // the private home in every run.
    const std::string home = home_.string();
    return velto_core::run_process({
        .argv = args,
        .env = binary_.env({"HOME=" + home_value.value_or(home),
                            "XDG_STATE_HOME=" + home + "/.local/state",
                            "XDG_CACHE_HOME=" + home + "/.cache", "TMPDIR=" + home}),
        .cwd = home,
        .timeout = std::chrono::seconds(60),  // a guard against a hung program only
    });
  }

  // Walks the home recursively, directories included, so even an empty directory the program made
  // would show up as a path.
  std::vector<std::string> files_in_home() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_))
      out.push_back(entry.path().string());
    return out;
  }

  velto::testing::BinaryHome binary_;
  // A reference into binary_, valid only because it is declared after binary_, which is therefore
  // constructed first.
  const fs::path& home_ = binary_.home.path();
};

TEST_F(BinaryTest, HelpPrintsOnStdoutAndLeavesNoTrace) {
  const auto result = run({"--help"});
  EXPECT_EQ(result.exit_code, 0) << result.status_text();
  EXPECT_NE(result.out.find("Usage: velto [OPTIONS] [COMMAND]\n"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

TEST_F(BinaryTest, VersionPrintsOnStdout) {
  const auto result = run({"--version"});
  EXPECT_EQ(result.exit_code, 0) << result.status_text();
  EXPECT_EQ(result.out, "velto 0.4.3\n");
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

TEST_F(BinaryTest, ParseErrorsExitTwoOnStderrAndLeaveNoTrace) {
  // Each of these command lines is rejected by the parser, so the program must stop before writing
  // anything to the home.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--tunnel", "70000"},
                                               {"--tunnel", "0"},
                                               {"-q", "-q"},
                                               {"sandbox"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args[0] << ": " << result.status_text();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: velto"), std::string::npos) << result.err;
  }
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

TEST_F(BinaryTest, ParseErrorsShowArgumentsEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"--\x1b]0;owned\x07"}, "'--\\x1b]0;owned\\x07'"},
      {{"\x1b[2J\x1b[31mlogs"}, "'\\x1b[2J\\x1b[31mlogs'"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << result.status_text();
    EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
    // Besides the escaped form appearing, no raw ESC or BEL byte may reach standard error.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\x07'), std::string::npos) << result.err;
  }
}

// The home Debian gives accounts that must have none: nothing is ever made there.
TEST_F(BinaryTest, AHomeThatIsNotThereIsNeverCreated) {
  // The test never creates this path; it serves as a HOME that does not exist.
  const fs::path missing = home_ / "nonexistent";
  fs::create_directory(home_ / "project");
  const auto allow =
      run({"sandbox", "allow", (home_ / "project").string()}, false, missing.string());
  // With HOME missing, the allow-list command cannot place its config, so it exits with status 1
  // instead of creating the directory.
  EXPECT_EQ(allow.exit_code, 1) << allow.status_text();
  EXPECT_NE(allow.err.find("could not determine config path"), std::string::npos) << allow.err;
  const auto status = run({"logs", "status"}, false, missing.string());
  EXPECT_EQ(status.exit_code, 0) << status.status_text() << status.err;
  // symlink_status also counts a dangling symlink, so nothing at all may appear at the missing
  // path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

#if defined(__linux__)
TEST_F(BinaryTest, OutputThatCannotBeWrittenIsAnErrorWithExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--version"}, "error: writing to standard output: No space left on device\n"},
      {{"--help"}, "error: writing to standard output: No space left on device\n"},
      // The main flow's error, logged as every other.
      {{"logs", "status"}, "writing to standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args, true);
    EXPECT_EQ(result.exit_code, 1) << c.args[0] << ": " << result.status_text();
    // ends_with lets any prefix come before the message, which the main flow's logged case needs.
    EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
  }
}
#endif

}  // namespace

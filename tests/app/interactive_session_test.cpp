#include "app/interactive_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "func/active_session.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/safe_file.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

TEST(ChooseShell, FlagThenShellVariableThenTheFirstExistingCandidateThenSh) {
  const char* const none[] = {"/nonexistent/bash", "/nonexistent/sh"};
  const char* const second[] = {"/nonexistent/bash", "/bin/sh"};
  EXPECT_EQ(choose_shell("/opt/zsh", "/bin/bash", second), "/opt/zsh");
  EXPECT_EQ(choose_shell(std::nullopt, "/usr/bin/fish", second), "/usr/bin/fish");
  EXPECT_EQ(choose_shell(std::nullopt, "", second), "/bin/sh");
  EXPECT_EQ(choose_shell(std::nullopt, std::nullopt, second), "/bin/sh");
  EXPECT_EQ(choose_shell(std::nullopt, "", none), "sh");
}

TEST(DefaultSessionName, IsUserAtDevice) {
  const std::string name = default_session_name();
  const auto at = name.find('@');
  ASSERT_NE(at, std::string::npos) << name;
  EXPECT_GT(at, 0u);
  EXPECT_LT(at + 1, name.size());
}

TEST(ActiveSession, WrittenReadBackTrimmedAndClearedOnlyByItsSession) {
  testing::TempDir config;
  const testing::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().string());
  const fs::path file = config / "velto" / "active-session";
  EXPECT_EQ(func::active_session_path(), file);
  EXPECT_EQ(func::read_active_session(), std::nullopt);

  func::write_active_session("me@box");
  EXPECT_EQ(util::read_file_if_exists(file), "me@box");
  EXPECT_EQ(func::read_active_session(), "me@box");

  util::write_file_atomic(file, "  other \n");
  EXPECT_EQ(func::read_active_session(), "other");
  util::write_file_atomic(file, " \n");
  EXPECT_EQ(func::read_active_session(), std::nullopt);

  // A session ending removes the file only while it names that session.
  util::write_file_atomic(file, "started-later\n");
  func::clear_active_session("me@box");
  EXPECT_EQ(func::read_active_session(), "started-later");
  func::clear_active_session("started-later");
  EXPECT_FALSE(fs::exists(file));
  func::clear_active_session("started-later");  // nothing left: still fine
}

}  // namespace
}  // namespace velto

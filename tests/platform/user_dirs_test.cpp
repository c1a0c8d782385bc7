/*
 * Checks the user directory lookups: the XDG rule for one variable, which HOME values count, and
 * the fallback to the account's home from the password database. It also checks the config and
 * data directories, and the velto config directory, which is created private and reused on later
 * calls.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using velto::testing::mode_of;

namespace fs = std::filesystem;
using velto::platform::detail::xdg_dir;

// xdg_dir takes an absolute value even when there is no home. A relative, empty or unset value
// falls back to home plus the given suffix, and with no home there is no answer.
TEST(UserDirs, XdgRule) {
  const fs::path home = "/home/u";
  struct Case {
    const char* value;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/x/cfg", home, fs::path("/x/cfg")},
      {"/x/cfg", std::nullopt, fs::path("/x/cfg")},
      {"relative/cfg", home, fs::path("/home/u/.config")},
      {"", home, fs::path("/home/u/.config")},
      {nullptr, home, fs::path("/home/u/.config")},
      {nullptr, std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdg_dir(c.value, c.home, ".config"), c.expected) << (c.value ? c.value : "unset");
  }
}

// usable_home keeps a value only if it is absolute, valid text and an existing directory. A link
// to a directory is kept as given, not resolved, and ~ is not expanded.
TEST(UserDirs, OnlyAnAbsoluteUtf8HomeThatIsADirectoryCounts) {
  const velto::testing::TempDir tmp;
  const fs::path home = tmp / "u";
  fs::create_directory(home);
  fs::create_directory_symlink(home, tmp / "linked");
  std::ofstream(tmp / "file") << "not a directory";
  const std::string missing = (tmp / "nonexistent").string();
  const std::string linked = (tmp / "linked").string();
  const std::string file = (tmp / "file").string();
  struct Case {
    std::optional<std::string_view> value;
    std::optional<fs::path> expected;
  } cases[] = {
      {home.native(), home},    {linked, tmp / "linked"}, {"/", fs::path("/")},
      {missing, std::nullopt},  {file, std::nullopt},     {std::nullopt, std::nullopt},
      {"", std::nullopt},       {".", std::nullopt},      {"home/u", std::nullopt},
      {"./home", std::nullopt}, {"~/x", std::nullopt},    {"/home/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::platform::usable_home(c.value), c.expected) << c.value.value_or("unset");
  }
}

// home_from_env refuses each of these HOME values, and home_dir then answers with the password
// database entry for this user.
TEST(UserDirs, RelativeEmptyOrMissingHomeFallsBackToTheAccount) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const velto::testing::TempDir tmp;
  const std::string missing = (tmp / "nonexistent").string();
  for (const std::string& home :
       {std::string(), std::string("."), std::string("relative/home"), missing}) {
    SCOPED_TRACE(home);
    velto::testing::ScopedEnv env("HOME", home);
    EXPECT_EQ(velto::platform::home_from_env(), std::nullopt);
    EXPECT_EQ(velto::platform::home_dir(), fs::path(account->pw_dir));
  }
}

#if !defined(__APPLE__)
// Unset variables give the HOME-based defaults, and absolute ones are taken as they are.
TEST(UserDirs, ConfigAndDataDirsFollowTheEnvironment) {
  const velto::testing::IsolatedHome env;  // HOME: <dir>/home, every variable put back after
  const velto::testing::TempDir& tmp = env.dir;
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(velto::platform::config_dir(), tmp / "home" / ".config");
  EXPECT_EQ(velto::platform::data_dir(), tmp / "home" / ".local" / "share");
  setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  EXPECT_EQ(velto::platform::config_dir(), tmp / "cfg");
  EXPECT_EQ(velto::platform::data_dir(), tmp / "data");
}

TEST(UserDirs, VeltoConfigDirIsPrivate) {
  const velto::testing::IsolatedHome env;  // HOME: <dir>/home, every variable put back after
  const velto::testing::TempDir& tmp = env.dir;
  unsetenv("XDG_CONFIG_HOME");
  const auto home_mode = mode_of(tmp / "home");
  // With a zero umask, any bits missing from the result come from the mode the code sets itself.
  // The old umask is put back right after the call.
  const mode_t old_umask = umask(0);  // the mode must not depend on a lenient umask

  const fs::path dir = velto::platform::velto_config_dir();
  umask(old_umask);
  EXPECT_EQ(dir, tmp / "home" / ".config" / "velto");
  EXPECT_EQ(mode_of(dir), 0700u);
  // The missing .config in between is created private as well.
  EXPECT_EQ(mode_of(tmp / "home" / ".config"), 0700u);
  EXPECT_EQ(mode_of(tmp / "home"), home_mode);  // the home itself is left as it is
  // Asking again accepts what is there.
  EXPECT_EQ(velto::platform::velto_config_dir(), dir);
}

TEST(UserDirs, VeltoConfigDirBlockedByAFile) {
  const velto::testing::IsolatedHome env;  // every variable put back after
  const velto::testing::TempDir& tmp = env.dir;
  setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
  fs::create_directories(tmp / "cfg");
  std::ofstream(tmp / "cfg" / "velto") << "not a directory";
  try {
    velto::platform::velto_config_dir();
    // Reached only if no error was thrown.
    ADD_FAILURE() << "no error";
  } catch (const velto::Error& e) {
    // The error names the path it tried to create and the system's reason.
    EXPECT_EQ(e.chain(),
              "creating directory " + (tmp / "cfg" / "velto").string() + ": Not a directory");
  }
}
#endif

}  // namespace

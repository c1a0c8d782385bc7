// Per-scope history locations and the atuin configuration with its three sources.
#include "tools/atuin_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/isolated_home.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::render_atuin_config;
using velto::tools::ToolConfig;

// These cases set the directory name a scope gets. Missing or empty scopes, and those left with
// only dots, become "default". Spaces and slashes turn into underscores, a run of non-ASCII bytes
// into one underscore, and underscores at either end are trimmed. Dots, dashes and digits inside a
// name stay, so "a..b" is kept while "/../" trims to ".." and falls back.
TEST(AtuinScope, DirectoryNames) {
  const struct {
    std::optional<std::string> scope;
    const char* name;
  } cases[] = {
      {std::nullopt, "default"},
      {"", "default"},
      {"Team A/B", "Team_A_B"},
      {"\xc3\xa4", "default"},
      {"__x__", "x"},
      {"a\xc3\xa4"
       "b",
       "a_b"},
      {".", "default"},
      {"..", "default"},
      {"/../", "default"},
      {"...", "default"},
      {"v1.2-rc_3", "v1.2-rc_3"},
      {"a..b", "a..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::tools::scope_dir_name(c.scope), c.name) << c.scope.value_or("<none>");
  }
}

// A 302-character scope gets a name of at most 100 characters that keeps its first 64 characters.
// Scopes sharing that prefix still get different names, and the same scope always gets the same
// name.
TEST(AtuinScope, ALongScopeGetsAShortNameOfItsOwn) {
  const std::string start(300, 'a');
  const std::string one = velto::tools::scope_dir_name(start + "/1");
  const std::string two = velto::tools::scope_dir_name(start + "/2");
  for (const auto& name : {one, two}) {
    EXPECT_LE(name.size(), 100u) << name;
    EXPECT_TRUE(name.starts_with(std::string(64, 'a'))) << name;
  }
  EXPECT_NE(one, two);
  EXPECT_EQ(velto::tools::scope_dir_name(start + "/1"), one);  // the same scope, the same name
  // Up to 64 characters a name stays as it is.
  EXPECT_EQ(velto::tools::scope_dir_name(std::string(64, 'b')), std::string(64, 'b'));
}

// With a workspace and a sandbox, data lives under the workspace's .velto/users/<scope>; without
// either, it lives under VELTO_DATA_DIR in atuin/<scope> and zoxide/<scope>. The ".." case shows
// the scope is turned into a directory name before it joins the path, and a missing scope uses
// "default".
TEST(AtuinScope, DataLocations) {
  velto::testing::IsolatedHome env;
  const fs::path data = env.dir / "data";
  ::setenv("VELTO_DATA_DIR", data.c_str(), 1);
  const fs::path w = "/w";
  const struct {
    std::optional<fs::path> workspace;
    std::optional<std::string> scope;
    bool sandboxed;
    fs::path history;
    fs::path zoxide;
  } cases[] = {
      {w, "default", true, w / ".velto/users/default/atuin/history.db",
       w / ".velto/users/default/zoxide"},
      {w, "..", true, w / ".velto/users/default/atuin/history.db",
       w / ".velto/users/default/zoxide"},
      {std::nullopt, "team", true, data / "atuin/team/history.db", data / "zoxide/team"},
      {w, "team", false, data / "atuin/team/history.db", data / "zoxide/team"},
      {std::nullopt, std::nullopt, false, data / "atuin/default/history.db",
       data / "zoxide/default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::tools::atuin_history_db_path(c.workspace, c.scope, c.sandboxed), c.history);
    EXPECT_EQ(velto::tools::zoxide_data_dir(c.workspace, c.scope, c.sandboxed), c.zoxide);
  }
}

// Each test gets its own IsolatedHome. host_file creates the directories and writes the host's
// atuin config.toml under the fixture's home.
struct AtuinConfigTest : ::testing::Test {
  velto::testing::IsolatedHome env;
  fs::path home = env.dir / "home";

  void host_file(const std::string& text) {
    fs::create_directories(home / ".config" / "atuin");
    std::ofstream(home / ".config" / "atuin" / "config.toml") << text;
  }
};

// With no stored settings and no host file, the output is the header line, the fixed defaults in a
// fixed order, and db_path last. The up-key binding mode copies filter_mode.
TEST_F(AtuinConfigTest, DefaultsWithoutHostFileOrStoredSettings) {
  EXPECT_EQ(render_atuin_config({}, "/d/history.db", home),
            "# velto user-scoped atuin config\n"
            "filter_mode = \"global\"\n"
            "filter_mode_shell_up_key_binding = \"global\"\n"
            "style = \"compact\"\n"
            "inline_height = 0\n"
            "search_mode = \"fuzzy\"\n"
            "show_help = false\n"
            "auto_sync = false\n"
            "sync_address = \"\"\n"
            "ctrl_n_shortcuts = false\n"
            "db_path = \"/d/history.db\"\n");
}

TEST_F(AtuinConfigTest, StoredWinsOverHostWhichWinsOverDefaults) {
  // The host file's comment, section header, CRLF ending and unparsable line are skipped. The
  // single-quoted key is not recognized, and of the two filter_mode lines the later one counts.
  host_file(
      "# comment\n[sync]\nstyle = \"full\"\r\n'search_mode' = \"prefix\"\n"
      "filter_mode = \"host\"\nfilter_mode = \"directory\"\nnot a setting\n");
  ToolConfig config;
  // A stored setting beats the host file, and setting filter_mode also sets the up-key binding's
  // mode.
  config.tools["atuin"].settings["filter_mode"] = "session";
  const std::string text = render_atuin_config(config, "/d", home);
  EXPECT_NE(
      text.find("\nfilter_mode = \"session\"\nfilter_mode_shell_up_key_binding = \"session\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nstyle = \"full\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nsearch_mode = \"fuzzy\"\n"),
            std::string::npos);  // single quotes: not read

  // Without stored settings, the host file's last filter_mode shows through.
  const std::string host_only = render_atuin_config({}, "/d", home);
  EXPECT_NE(host_only.find("\nfilter_mode = \"directory\"\n"),
            std::string::npos);  // later line wins
}

TEST_F(AtuinConfigTest, ValuesOutsideAtuinsSetsFallBackAndPathsAreEscaped) {
  // Neither host line has a well-formed quoted value, so style keeps its default.
  host_file("style = \"x\\\"\nsync_address = \\\"evil\"\n");
  ToolConfig config;
  // A stored string that tries to add lines is not one of atuin's search modes, and a number is
  // not a string, so both fall back to their defaults.
  config.tools["atuin"].settings["search_mode"] = "fuzzy\"\nauto_sync = true\n#";
  config.tools["atuin"].settings["filter_mode"] = 1;
  const std::string text = render_atuin_config(config, "/we\"ird\\dir\n/history.db", home);
  EXPECT_NE(text.find("\nsearch_mode = \"fuzzy\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfilter_mode = \"global\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nstyle = \"compact\"\n"), std::string::npos);
  EXPECT_NE(text.find("\ndb_path = \"/we\\\"ird\\\\dir\\u000A/history.db\"\n"), std::string::npos);
  EXPECT_EQ(text.find("auto_sync = true"), std::string::npos);
  // Eleven newlines means the header plus ten settings, so no injected line got through.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

// Without the home argument, render_atuin_config still finds the host file the fixture wrote.
TEST_F(AtuinConfigTest, HomeDefaultsToTheUsersOwn) {
  host_file("style = \"full\"\n");
  EXPECT_NE(render_atuin_config({}, "/d").find("\nstyle = \"full\"\n"), std::string::npos);
}

}  // namespace

// Another program's file: a FIFO, an endless device or a directory there leaves the defaults
// at once instead of holding the shell's set-up or filling memory.
TEST_F(AtuinConfigTest, UnreadableHostFileLeavesTheDefaults) {
  const fs::path file = home / ".config" / "atuin" / "config.toml";
  // Each maker puts something unreadable at the config path: a FIFO, a link to an endless device,
  // a directory, and a regular file of over 2 MiB (2 << 20 bytes) whose valid first line must
  // still be ignored.
  const std::vector<std::function<void()>> makers = {
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", file); },
      [&] { fs::create_directory(file); },
      [&] { std::ofstream(file) << "style = \"full\"\n"
                                << std::string(2 << 20, '#'); },
  };
  for (const auto& make : makers) {
    // Removing the whole config tree between cases clears the previous maker's FIFO, link or
    // directory.
    fs::remove_all(home / ".config");
    fs::create_directories(file.parent_path());
    make();
    // compact is the default style, so finding it shows the host file was left unread, even the
    // large file that sets full.
    EXPECT_NE(render_atuin_config({}, "/d", home).find("\nstyle = \"compact\"\n"),
              std::string::npos);
  }
}

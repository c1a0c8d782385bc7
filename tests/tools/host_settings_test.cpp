/*
 * Tests how settings from the user's own installs are gathered. parse_bat_config and parse_zshrc
 * turn config text into Settings. read_host_settings chooses a source per tool: the BAT_THEME
 * variable or the config file bat reports, git config keys for delta, or ~/.zshrc for the
 * framework. Stub programs record how they were called, so each test can check which commands ran
 * and with which arguments.
 */
#include "tools/detail/host_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::write_file;

using nlohmann::json;
using velto::tools::read_host_settings;
using velto::tools::Settings;
using velto::tools::detail::parse_bat_config;
using velto::tools::detail::parse_zshrc;

json as_json(const Settings& settings) { return json(settings); }

TEST(HostSettings, BatConfigLines) {
  // Cases for bat: quotes are stripped in both layers, and space around the value is trimmed. The
  // last --theme wins, and an empty value is kept; comments, the space-separated form and
  // --theme-light are not read.
  const struct {
    const char* text;
    json expected;
  } cases[] = {
      {"--theme=\"Dracula\"\n", {{"theme", "Dracula"}}},
      {"--theme='Dracula'", {{"theme", "Dracula"}}},
      {"  --theme=  Nord  \r\n--style=plain\n", {{"theme", "Nord"}}},
      {"#--theme=\"Dracula\"\n# --theme=Nord\n", json::object()},
      {"--theme=A\n--theme=B\n", {{"theme", "B"}}},
      {"--theme=\n", {{"theme", ""}}},
      {"--theme \"Dracula\"\n--theme-light=x\n", json::object()},
      {"--theme=\"'x'\"", {{"theme", "x"}}},
      {"", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(parse_bat_config(c.text)), c.expected) << c.text;
}

TEST(HostSettings, ZshrcLines) {
  // Cases for zshrc: an empty ZSH_THEME is dropped, and the plugins list is trimmed up to its
  // first ")". Upper-case assignments go into settings_script with the spaces around "=" removed,
  // while export lines and lower-case names are skipped. Only some zstyle lines are kept (the
  // vcs_info one is dropped), and "bindkeys" is not taken for bindkey.
  const struct {
    const char* text;
    json expected;
  } cases[] = {
      {"ZSH_THEME=\"agnoster\"", {{"theme", "agnoster"}}},
      {"ZSH_THEME=''", json::object()},
      {"ZSH_THEME=\"\"", json::object()},
      {"# ZSH_THEME=\"agnoster\"", json::object()},
      {"plugins=(git docker)", {{"plugins", "git docker"}}},
      {"plugins=( git ))", {{"plugins", "git"}}},
      {"plugins=()", json::object()},
      {"HIST_STAMPS=\"mm/dd/yyyy\"", {{"settings_script", "HIST_STAMPS=\"mm/dd/yyyy\""}}},
      {"CASE_SENSITIVE = true\r\nexport DISABLE_AUTO_UPDATE=true\nhist_stamps=x\n"
       "DISABLE_AUTO_TITLE=\"true\"",
       {{"settings_script", "CASE_SENSITIVE=true\nDISABLE_AUTO_TITLE=\"true\""}}},
      {"zstyle ':completion:*' menu select\nzstyle ':vcs_info:*' enable git\n"
       "  zstyle ':autocomplete:*' delay 0.1  ",
       {{"zstyle_lines",
         "zstyle ':completion:*' menu select\nzstyle ':autocomplete:*' delay 0.1"}}},
      {"bindkey '^R' history-search\nbindkey -v\nbindkeys x",
       {{"bindkey_lines", "bindkey '^R' history-search\nbindkey -v"}}},
      {"\n\n   \n# only comments\n", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(parse_zshrc(c.text)), c.expected) << c.text;
}

class HostSettingsRead : public ::testing::Test {
 protected:
  // Clearing BAT_THEME before and after each test keeps one test's value out of the next.
  void SetUp() override { ::unsetenv("BAT_THEME"); }
  void TearDown() override { ::unsetenv("BAT_THEME"); }

  velto::testing::IsolatedHome env;
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
};

TEST_F(HostSettingsRead, BatThemeVariableWinsWithoutRunningBat) {
  write_file(env.dir / "bat.conf", "--theme=\"Nord\"\n");
  stubs.add_script("bat", "echo '" + (env.dir / "bat.conf").string() + "'");

  ::setenv("BAT_THEME", "Dracula", 1);
  // A non-empty BAT_THEME is used as it is, and bat is not run at all.
  EXPECT_EQ(as_json(read_host_settings("bat", false)), json({{"theme", "Dracula"}}));
  EXPECT_TRUE(stubs.calls().empty());

  ::setenv("BAT_THEME", "", 1);
  // An empty BAT_THEME counts as unset, so bat --config-file is run and the theme is read from the
  // file whose path it prints.
  EXPECT_EQ(as_json(read_host_settings("bat", false)), json({{"theme", "Nord"}}));
  EXPECT_EQ(stubs.calls(), std::vector<std::string>{"bat --config-file"});
}

TEST_F(HostSettingsRead, BatFailuresGiveNothing) {
  // Three failures give empty settings: bat exits 1, it names a missing file, or the file holds a
  // byte the reader rejects. Each read runs bat once, hence three calls.
  stubs.add_script("bat", "exit 1");
  EXPECT_TRUE(read_host_settings("bat", false).empty());
  stubs.add_script("bat", "echo '" + (env.dir / "missing.conf").string() + "'");
  EXPECT_TRUE(read_host_settings("bat", false).empty());
  write_file(env.dir / "latin1.conf", "--theme=\"Caf\xE9\"\n");
  stubs.add_script("bat", "echo '" + (env.dir / "latin1.conf").string() + "'");
  EXPECT_TRUE(read_host_settings("bat", false).empty());
  EXPECT_EQ(stubs.calls().size(), 3u);
}

TEST_F(HostSettingsRead, GitDeltaKeys) {
  // The stub answers by its third argument, the key: "yes" reads as false, " true " is trimmed to
  // true, and a failing lookup leaves theme out.
  stubs.add_script("git",
                   "case \"$3\" in\n"
                   "  delta.side-by-side) echo yes ;;\n"
                   "  delta.line-numbers) printf '  true \\n' ;;\n"
                   "  delta.syntax-theme) exit 1 ;;\n"
                   "esac");
  EXPECT_EQ(as_json(read_host_settings("git_delta", false)),
            json({{"side_by_side", false}, {"line_numbers", true}}));
  EXPECT_EQ(stubs.calls(), (std::vector<std::string>{"git config --get delta.side-by-side",
                                                     "git config --get delta.line-numbers",
                                                     "git config --get delta.syntax-theme"}));

  // Keys that print nothing and exit 0 read as false, and the theme is kept with its inner space.
  stubs.add_script("git", "[ \"$3\" = delta.syntax-theme ] && echo 'Monokai Extended'; exit 0");
  EXPECT_EQ(
      as_json(read_host_settings("git_delta", false)),
      json({{"side_by_side", false}, {"line_numbers", false}, {"theme", "Monokai Extended"}}));
  // git_config_get returns the printed value with the newline that echo adds removed.
  EXPECT_EQ(velto::tools::git_config_get("delta.syntax-theme"), "Monokai Extended");
}

TEST_F(HostSettingsRead, MissingGitGivesNothing) {
  // Without a git program the lookup gives nullopt and delta gets no settings.
  EXPECT_EQ(velto::tools::git_config_get("delta.side-by-side"), std::nullopt);
  EXPECT_TRUE(read_host_settings("git_delta", false).empty());
}

// Sandboxed shells get the framework's settings only; atuin's are read elsewhere.
TEST_F(HostSettingsRead, WhichToolsAreRead) {
  stubs.add_script("bat", "exit 1");
  stubs.add_script("git", "echo true");
  write_file(env.dir / "home" / ".zshrc",
             "# my zsh\nexport ZSH=\"$HOME/.oh-my-zsh\"\nZSH_THEME=\"agnoster\"\n"
             "plugins=(git docker)\nHIST_STAMPS=\"yyyy-mm-dd\"\n"
             "zstyle ':completion:*' menu select\nbindkey -e\nsource $ZSH/oh-my-zsh.sh\n");
  const json omz = {{"theme", "agnoster"},
                    {"plugins", "git docker"},
                    {"settings_script", "HIST_STAMPS=\"yyyy-mm-dd\""},
                    {"zstyle_lines", "zstyle ':completion:*' menu select"},
                    {"bindkey_lines", "bindkey -e"}};
  EXPECT_EQ(as_json(read_host_settings("oh_my_zsh", false)), omz);
  // The framework's settings are read the same way whether or not the shell is sandboxed.
  EXPECT_EQ(as_json(read_host_settings("oh_my_zsh", true)), omz);
  EXPECT_TRUE(read_host_settings("bat", true).empty());
  EXPECT_TRUE(read_host_settings("git_delta", true).empty());
  EXPECT_TRUE(read_host_settings("atuin", false).empty());
  EXPECT_TRUE(read_host_settings("eza", false).empty());
  // The stubs for bat and git are never run: sandboxed reads skip those tools, and atuin and eza
  // have no source here.
  EXPECT_TRUE(stubs.calls().empty());
}

}  // namespace

// The rendered tools-init.sh: its fixed frame, placeholder filling, and what a real zsh makes
// of it, malicious settings values included.
#include "tools/zsh_render.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/isolated_home.hpp"
#include "tools/catalog.hpp"
#include "tools/dirs.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::render_zshrc_tools;
using velto::tools::ToolConfig;
using velto::tools::ToolState;
using Json = nlohmann::json;

#define REQUIRE_ZSH() \
  if (!velto::tools::find_in_path("zsh")) GTEST_SKIP() << "zsh is not installed"

// Every id enabled and present in the bin directory (oh_my_zsh, found by its path, is not).
ToolState all_in_bin(std::vector<std::string> ids) {
  ToolState state;
  state.detected = ids;
  state.enabled = ids;
  for (const auto& id : ids) {
    if (id != "oh_my_zsh") state.in_velto_bin.push_back(id);
  }
  return state;
}

ToolConfig stored(const std::string& id, const Json& settings) {
  ToolConfig config;
  for (const auto& [key, value] : settings.items()) config.tools[id].settings[key] = value;
  return config;
}

struct RenderTest : ::testing::Test {
  velto::testing::IsolatedHome env;
  fs::path data = env.dir / "data";
  fs::path bin = data / "bin";
  fs::path system = env.dir / "system";  // stands for the host's own programs

  RenderTest() {
    ::setenv("VELTO_DATA_DIR", data.c_str(), 1);
    fs::create_directories(bin);
    fs::create_directories(system);
    fs::create_directories(env.dir / "home");
  }

  // A stand-in that prints its path's name and its arguments.
  static void add_program(const fs::path& dir, std::string_view name) {
    const fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\nprintf '%s' \"$0\"\nfor a in \"$@\"; do printf ' %s' "
                           "\"$a\"; done\necho\n";
    fs::permissions(file, fs::perms::owner_all);
  }

  // Sources `text` in `zsh -f`, then runs `command` (through eval, so that aliases apply).
  velto_core::ProcessResult zsh(const std::string& text, const std::string& command) {
    const fs::path init = env.dir / "tools-init.sh";
    std::ofstream(init) << text;
    const fs::path script = env.dir / "script.zsh";
    std::ofstream(script) << "source " << init << "\neval \"$TEST_COMMAND\"\n";
    return velto_core::run_process(
        {{"zsh", "-f", script.string()},
         std::vector<std::string>{"PATH=" + system.string() + ":/usr/bin:/bin",
                                  "HOME=" + (env.dir / "home").string(),
                                  "XDG_CONFIG_HOME=" + (env.dir / "config").string(),
                                  "T=" + env.dir.path().string(), "TEST_COMMAND=" + command},
         env.dir.path().string()});
  }
};

TEST_F(RenderTest, NothingEnabledIsTheFrameAlone) {
  const std::string quoted = "'" + bin.string() + "'";
  const std::string path =
      "() { emulate -L zsh; path=(" + quoted + " \"${(@)path:#" + quoted + "}\") }\n";
  EXPECT_EQ(render_zshrc_tools({}, {}, false),
            "\n# === velto tool integrations ===\n" + path +
                "unfunction cat ls top htop du git traceroute mtr kafka 2>/dev/null\n"
                "unalias cat ls cd ll la lt lg less top htop du traceroute mtr kafka 2>/dev/null\n"
                "\n# Keep velto-managed tools ahead of host tools after init\n" +
                path);
}

// The file is sourced after the user's ~/.zshrc, whose options stay in force; sourced again by
// each hot reload.
TEST_F(RenderTest, ThePathLineKeepsEveryEntryWhateverTheUsersOptions) {
  const fs::path spaced = env.dir / "an app" / "bin";
  fs::create_directories(spaced);
  add_program(spaced, "spaced-tool");
  const std::string before = system.string() + ":/usr/bin:/bin::" + spaced.string();
  for (const char* options : {"", "ksh_arrays", "sh_word_split", "ksh_arrays sh_word_split"}) {
    for (const int sourced : {1, 3}) {
      std::string text = "PATH=" + velto::util::shell_quote(before) + "\n";
      if (*options != '\0') text += std::string("setopt ") + options + "\n";
      for (int i = 0; i < sourced; ++i) text += render_zshrc_tools({}, {}, false);
      const auto r = zsh(text, "print -r -- \"$PATH\"; spaced-tool; command -v ls");
      const std::string label =
          std::string("options: '") + options + "', sourced " + std::to_string(sourced) + " times";
      ASSERT_TRUE(r.success()) << label << ": " << r.out << r.err;
      EXPECT_EQ(r.out, bin.string() + ":" + before + "\n" + (spaced / "spaced-tool").string() +
                           "\n/usr/bin/ls\n")
          << label;
    }
  }
}

TEST_F(RenderTest, AtuinComesLastAndOnlyEnabledToolsRender) {
  ToolState state = all_in_bin({"atuin", "bat", "eza"});
  state.detected.push_back("btm");  // detected but switched off
  const std::string text = render_zshrc_tools({}, state, false);
  const auto atuin = text.find("ATUIN_CONFIG_DIR");
  ASSERT_NE(atuin, std::string::npos);
  EXPECT_GT(atuin, text.find("eza --group-directories-first"));
  EXPECT_GT(atuin, text.find("command -v bat"));
  EXPECT_LT(atuin, text.find("# Keep velto-managed tools"));
  EXPECT_EQ(text.find("btm"), std::string::npos);
}

TEST_F(RenderTest, SandboxedShellsSkipToolsThatAreOnlyGlobal) {
  ToolState state;
  state.detected = state.enabled = state.global = {"oh_my_zsh", "bat"};
  EXPECT_NE(render_zshrc_tools({}, state, false).find("command -v bat"), std::string::npos);
  const std::string sandboxed = render_zshrc_tools({}, state, true);
  EXPECT_EQ(sandboxed.find("command -v bat"), std::string::npos);
  EXPECT_NE(sandboxed.find("_VELTO_OMZ_DIR"), std::string::npos);  // found by path: always
}

TEST_F(RenderTest, MissingPlaceholderKeyBecomesAnEmptyWord) {
  EXPECT_EQ(
      velto::tools::fill_snippet("bat", "a={config.misspelt} b={config.theme} {config.}",
                                 velto::tools::effective_settings("bat", {}, {}, false), nullptr),
      "a='' b='Dracula' {config.}");
}

TEST_F(RenderTest, CustomAliasesComeOnlyFromTheStoredEntry) {
  const std::string guarded =
      "(( ! ${+aliases[bb]} )) && ! (( ${+functions[bb]} )) && alias bb=bat\n"
      "(( ! ${+aliases[cc]} )) && ! (( ${+functions[cc]} )) && alias cc=bat\n";
  const std::string text = render_zshrc_tools(
      stored("bat", {{"custom_aliases", "bb, , cc,x;rm -rf ~,"}}), all_in_bin({"bat"}), false);
  EXPECT_NE(text.find("fi\n" + guarded + "\n# Keep"), std::string::npos) << text;
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);

  ToolState host = all_in_bin({"bat"});
  host.host_settings["bat"]["custom_aliases"] = "bb";
  EXPECT_EQ(render_zshrc_tools({}, host, false).find("alias bb"), std::string::npos);
}

TEST_F(RenderTest, SettingsValuesAsZshSeesThem) {
  REQUIRE_ZSH();
  for (const char* program : {"delta", "bat", "eza"}) add_program(bin, program);
  const struct {
    const char* tool;
    Json settings;
    const char* command;
    std::string output;
  } cases[] = {
      {"git_delta", Json::object(), "print -r -- $GIT_PAGER",
       "delta --line-numbers --syntax-theme='Dracula'\n"},
      {"git_delta",
       {{"side_by_side", true}},
       "print -r -- $GIT_PAGER",
       "delta --side-by-side --line-numbers --syntax-theme='Dracula'\n"},
      {"git_delta",
       {{"theme", ""}, {"line_numbers", "true"}},
       "print -r -- $GIT_PAGER",
       "delta \n"},  // only JSON booleans switch delta's flags
      {"git_delta",
       {{"theme", "Solarized (dark)"}},
       "print -r -- $GIT_PAGER",
       "delta --line-numbers --syntax-theme='Solarized (dark)'\n"},
      {"bat",
       {{"page_output", true}},
       "print -r -- ${PAGER:-none}",
       "bat --paging=always --theme=Dracula\n"},
      {"bat",
       {{"page_output", "true"}},
       "print -r -- ${PAGER:-none}",
       "bat --paging=always --theme=Dracula\n"},
      {"bat", {{"page_output", "yes"}}, "print -r -- ${PAGER:-none}", "none\n"},
      {"bat",
       {{"theme", 7}, {"line_numbers", false}},
       "print -r -- $BAT_THEME $BAT_STYLE",
       "7 header,changes\n"},
      {"eza",
       {{"icons", true}},
       "ls x",
       bin.string() + "/eza --group-directories-first --icons=auto x\n"},
  };
  for (const auto& c : cases) {
    const auto result =
        zsh(render_zshrc_tools(stored(c.tool, c.settings), all_in_bin({c.tool}), false), c.command);
    EXPECT_EQ(result.out, c.output) << c.tool << " " << c.settings.dump() << "\n" << result.err;
  }
}

TEST_F(RenderTest, HostileValuesNeverBecomeShellSyntax) {
  REQUIRE_ZSH();
  for (const char* program : {"delta", "bat"}) add_program(bin, program);
  fs::create_directories(env.dir / "home" / ".oh-my-zsh");
  std::ofstream(env.dir / "home" / ".oh-my-zsh" / "oh-my-zsh.sh")
      << "print -r -- theme=$ZSH_THEME\n";
  const std::string attack = R"(x"; touch $T/pwned; ")";
  const std::string quote_attack = "x'; touch $T/pwned; '";
  ToolConfig config;
  for (const char* tool : {"bat", "git_delta", "oh_my_zsh"}) {
    config.tools[tool].settings["theme"] = attack;
    config.tools[tool].settings["page_output"] = quote_attack;
  }
  config.tools["oh_my_zsh"].settings["settings_script"] = "touch $T/pwned";
  config.tools["oh_my_zsh"].settings["autosuggestions"] = quote_attack;
  config.tools["bat"].settings["custom_aliases"] = "ok,$(touch $T/pwned)";
  ToolState state = all_in_bin({"oh_my_zsh", "git_delta", "bat"});
  state.global = {"oh_my_zsh"};

  const std::string text = render_zshrc_tools(config, state, false);
  EXPECT_EQ(text.find("pwned"), std::string::npos) << text;
  const auto result = zsh(text, "print -r -- $BAT_THEME \"$GIT_PAGER\"");
  EXPECT_EQ(result.out,
            "theme=robbyrussell\nDracula delta --line-numbers --syntax-theme='Dracula'\n")
      << result.err;
  EXPECT_FALSE(fs::exists(env.dir / "pwned"));
}

TEST_F(RenderTest, ScriptSettingsComeFromTheUsersOwnZshrc) {
  REQUIRE_ZSH();
  fs::create_directories(env.dir / "home" / ".oh-my-zsh");
  std::ofstream(env.dir / "home" / ".oh-my-zsh" / "oh-my-zsh.sh") << "print loaded\n";
  ToolState state = all_in_bin({"oh_my_zsh"});
  state.host_settings["oh_my_zsh"] = {{"settings_script", "HIST_STAMPS=\"yyyy-mm-dd\"\nA=1"},
                                      {"bindkey_lines", "print -r -- $HIST_STAMPS $A"}};
  const auto result = zsh(render_zshrc_tools({}, state, true), "true");
  EXPECT_EQ(result.out, "loaded\nyyyy-mm-dd 1\n") << result.err;
}

TEST_F(RenderTest, EveryToolEnabledSourcesCleanly) {
  REQUIRE_ZSH();
  std::vector<std::string> ids;
  for (const auto& tool : velto::tools::tool_catalog()) {
    ids.emplace_back(tool.id);
    if (tool.detect.kind != velto::tools::ToolDetect::Kind::Path)
      add_program(bin, tool.detect.binary);
  }
  for (const char* evaluated : {"atuin", "zoxide"}) {  // their init output is evaluated: none
    std::ofstream(bin / evaluated) << "#!/bin/sh\n";
  }
  add_program(system, "kafka");  // a real kafka later on PATH wins over yozf
  const std::string text = render_zshrc_tools({}, all_in_bin(ids), false);
  const fs::path init = env.dir / "check.sh";
  std::ofstream(init) << text;
  const auto syntax = velto_core::run_process({{"zsh", "-n", init.string()}});
  ASSERT_TRUE(syntax.success()) << syntax.err;

  const auto result = zsh(text,
                          "whence -w lg ll la lt cd t ta fm fmake dk mines crossword eil rss "
                          "loadtest elfview weblogs pcap modelfit dockui catcsv "
                          "git cat ls top htop du traceroute mtr kafka csv pgui | sort; "
                          "kafka topics; du; cat a.csv");
  std::string expected;
  for (const char* alias :
       {"catcsv", "cd",       "crossword", "dk",  "dockui", "eil",      "elfview",
        "fm",     "fmake",    "la",        "lg",  "ll",     "loadtest", "lt",
        "mines",  "modelfit", "pcap",      "rss", "t",      "ta",       "weblogs"}) {
    expected += std::string(alias) + ": alias\n";
  }
  std::string functions;
  for (const char* function :
       {"cat", "csv", "du", "git", "htop", "kafka", "ls", "mtr", "pgui", "top", "traceroute"}) {
    functions += std::string(function) + ": function\n";
  }
  // Sorted as one list; the function lines interleave with the alias lines.
  std::vector<std::string> lines;
  for (const std::string* block : {&expected, &functions}) {
    for (std::size_t at = 0; at < block->size();) {
      const auto end = block->find('\n', at);
      lines.push_back(block->substr(at, end - at + 1));
      at = end + 1;
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const auto& line : lines) sorted += line;
  // Not a terminal: du runs dua plainly, and cat stays with bat.
  sorted += (system / "kafka").string() + " topics\n" + (bin / "dua").string() + "\n" +
            (bin / "bat").string() + " --paging=never --theme=Dracula " +
            "--style=header,numbers,changes a.csv\n";
  EXPECT_EQ(result.out, sorted) << result.err;
}

}  // namespace

/*
 * Tests the fixed tool catalog: its order and ids, exact lookup, binary names and detection,
 * default settings JSON and install recipes. The zsh snippets are checked for placeholders outside
 * quotes, for the command names snippet_hook_names extracts as watched commands, and for whether
 * zsh -n parses each one.
 */
#include "tools/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/detail/snippet_names.hpp"
#include "tools/dirs.hpp"
#include "velto_core/process.hpp"

namespace {

using velto::tools::binary_name;
using velto::tools::find_tool;
using velto::tools::InstallOs;
using velto::tools::snippet_hook_names;
using velto::tools::tool_catalog;
using velto::tools::ToolDetect;

TEST(ToolCatalog, RowsInFixedOrderWithDefaultsFirst) {
  // The seven defaults come first, then the optional tools; optional is true exactly from index 7
  // on.
  const std::vector<std::string> expected = {
      "atuin",  "oh_my_zsh", "git_delta",   "lazygit",    "bat",       "eza",       "zoxide",
      "btm",    "dua",       "csvlens",     "trippy",     "oha",       "joshuto",   "fzf_make",
      "oxker",  "rainfrog",  "taskwarrior", "eilmeldung", "newsboat",  "minesweep", "cursewords",
      "yozefu", "binsider",  "mitmproxy",   "goaccess",   "termshark", "llmfit",    "lazydocker"};
  std::vector<std::string> ids;
  std::set<std::string> unique;
  for (std::size_t i = 0; i < tool_catalog().size(); ++i) {
    const auto& tool = tool_catalog()[i];
    ids.emplace_back(tool.id);
    unique.emplace(tool.id);
    EXPECT_EQ(tool.optional, i >= 7) << tool.id;
    EXPECT_FALSE(tool.install_methods.empty()) << tool.id;
    // Each tool has between one and four install methods, and find_tool returns the address of the
    // catalog's own entry.
    EXPECT_LE(tool.install_methods.size(), 4u) << tool.id;
    EXPECT_EQ(find_tool(tool.id), &tool);
  }
  EXPECT_EQ(ids, expected);
  // 28 distinct ids across the rows confirm there are no duplicates.
  EXPECT_EQ(unique.size(), 28u);
}

TEST(ToolCatalog, LookupIsExact) {
  // Different case, a trailing space, the empty id, a prefix, a package name (bottom) and a binary
  // name (delta) all miss.
  for (const char* id : {"Atuin", "atuin ", "", "atui", "bottom", "delta"}) {
    EXPECT_EQ(find_tool(id), nullptr) << '"' << id << '"';
  }
  ASSERT_NE(find_tool("atuin"), nullptr);
}

TEST(ToolCatalog, BinaryNames) {
  // Only these ids install a binary under another name; every other binary is named as its id.
  const std::map<std::string, std::string> differing = {{"git_delta", "delta"},
                                                        {"trippy", "trip"},
                                                        {"fzf_make", "fzf-make"},
                                                        {"taskwarrior", "task"},
                                                        {"yozefu", "yozf"}};
  for (const auto& tool : tool_catalog()) {
    const auto it = differing.find(std::string(tool.id));
    EXPECT_EQ(binary_name(tool), it == differing.end() ? tool.id : it->second) << tool.id;
    // oh_my_zsh alone is detected by a file path, written with a home-relative tilde; every other
    // tool is detected by its binary.
    EXPECT_EQ(tool.detect.kind == ToolDetect::Kind::Path, tool.id == "oh_my_zsh") << tool.id;
  }
  EXPECT_EQ(find_tool("oh_my_zsh")->detect.path, "~/.oh-my-zsh/oh-my-zsh.sh");
  EXPECT_EQ(find_tool("btm")->install_methods[0].package, "bottom");
  EXPECT_EQ(find_tool("btm")->install_methods[0].extra, "--locked");
}

TEST(ToolCatalog, DefaultSettingsAreCompactObjects) {
  for (const auto& tool : tool_catalog()) {
    // Parsing with exceptions off yields a discarded value on bad JSON, which is_object rejects.
    // Dumping again must give back the exact text, so defaults hold no spaces and ordered_json
    // keeps key order.
    const auto parsed = nlohmann::ordered_json::parse(tool.default_settings, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << tool.id;
    EXPECT_EQ(parsed.dump(), tool.default_settings) << tool.id;
  }
  const auto omz = nlohmann::ordered_json::parse(find_tool("oh_my_zsh")->default_settings);
  std::vector<std::string> keys;
  for (const auto& item : omz.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "autosuggestions", "syntax_highlighting",
                                            "settings_script", "zstyle_lines", "bindkey_lines"}));
  EXPECT_FALSE(omz["theme"].get<std::string>().empty());
  EXPECT_EQ(find_tool("git_delta")->default_settings,
            R"({"side_by_side":false,"line_numbers":true,"theme":"Dracula"})");
}

TEST(ToolCatalog, InstallRecipes) {
  // The allowed managers. A script method carries its script in extra; the others leave extra
  // empty, except cargo's --locked and brew's keep.
  const std::set<std::string_view> managers = {"cargo",  "brew", "go",   "pipx",  "apt",
                                               "pacman", "dnf",  "snap", "script"};
  for (const auto& tool : tool_catalog()) {
    for (const auto& method : tool.install_methods) {
      EXPECT_TRUE(managers.count(method.manager)) << tool.id << ' ' << method.manager;
      EXPECT_FALSE(method.package.empty()) << tool.id;
      EXPECT_FALSE(method.check.empty()) << tool.id;
      if (method.manager == "script") {
        EXPECT_FALSE(method.extra.empty()) << tool.id;
      } else {
        EXPECT_TRUE(method.extra.empty() ||
                    (method.manager == "cargo" && method.extra == "--locked") ||
                    (method.manager == "brew" && method.extra == "keep"))
            << tool.id;
      }
    }
  }
  // llmfit uses brew on any OS first, then a script that moves the download into the directory
  // given as its first argument.
  const auto& llmfit = find_tool("llmfit")->install_methods;
  ASSERT_EQ(llmfit.size(), 2u);
  EXPECT_EQ(llmfit[0].manager, "brew");
  EXPECT_EQ(llmfit[0].os, InstallOs::Any);
  EXPECT_EQ(llmfit[1].manager, "script");
  EXPECT_NE(llmfit[1].extra.find(R"(mv -f "$t" "$1/llmfit")"), std::string_view::npos);

  const auto& lazydocker = find_tool("lazydocker")->install_methods;
  ASSERT_EQ(lazydocker.size(), 2u);
  EXPECT_TRUE(lazydocker[0].package.ends_with("/lazydocker/lazydocker"));
  EXPECT_EQ(lazydocker[1].package, "lazydocker");

  // check can differ from the manager: these methods name apt or apt-get.
  EXPECT_EQ(find_tool("newsboat")->install_methods[1].check, "apt");
  EXPECT_EQ(find_tool("taskwarrior")->install_methods[1].check, "apt-get");
  EXPECT_EQ(find_tool("goaccess")->install_methods[1].check, "apt-get");
  EXPECT_TRUE(find_tool("termshark")->install_methods[1].package.ends_with("@v2.4.0"));
  EXPECT_NE(find_tool("oh_my_zsh")->install_methods[0].extra.find(R"(" --unattended)"),
            std::string_view::npos);
}

TEST(ToolCatalog, OnlyMitmproxyHasNoSnippet) {
  // Every snippet except mitmproxy's starts with a newline and has no {tbin} placeholder left in
  // it.
  for (const auto& tool : tool_catalog()) {
    EXPECT_EQ(tool.zshrc_snippet.has_value(), tool.id != "mitmproxy") << tool.id;
    if (!tool.zshrc_snippet) continue;
    EXPECT_TRUE(tool.zshrc_snippet->starts_with("\n")) << tool.id;
    EXPECT_EQ(tool.zshrc_snippet->find("{tbin}"), std::string_view::npos) << tool.id;
  }
}

// Placeholders stand outside any quotes, where the renderer's single-quoted word is one word.
TEST(ToolCatalog, SnippetPlaceholdersStandOutsideQuotes) {
  // For each {config.KEY} placeholder, quotes are counted from the start of its line. An even
  // count of each quote kind means the placeholder sits outside quotes. Across all snippets, the
  // keys found must be exactly these six.
  constexpr std::string_view open = "{config.";
  std::set<std::string> keys;
  for (const auto& tool : tool_catalog()) {
    if (!tool.zshrc_snippet) continue;
    const std::string_view text = *tool.zshrc_snippet;
    for (auto pos = text.find(open); pos != std::string_view::npos;
         pos = text.find(open, pos + 1)) {
      const auto close = text.find('}', pos);
      ASSERT_NE(close, std::string_view::npos) << tool.id;
      keys.emplace(text.substr(pos + open.size(), close - pos - open.size()));
      // When no newline comes before pos, rfind gives npos, and adding one wraps it to 0, the
      // start of the text.
      const auto line_start = text.rfind('\n', pos) + 1;
      const auto before = text.substr(line_start, pos - line_start);
      EXPECT_EQ(std::count(before.begin(), before.end(), '"') % 2, 0) << tool.id << ": " << before;
      EXPECT_EQ(std::count(before.begin(), before.end(), '\'') % 2, 0) << tool.id << ": " << before;
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"delta_flags", "line_numbers", "git_integration",
                                         "page_output", "theme", "icons"}));
}

// With nothing detected, the suggestion hooks watch exactly these names (command names of the
// tools themselves are watched through the not-found handler instead).
TEST(ToolCatalog, SnippetsDefineTheWatchedCommands) {
  // Names that a binary-detected tool's binary already covers are dropped. What remains is listed
  // in catalog order, then in snippet order.
  std::set<std::string> programs;
  for (const auto& tool : tool_catalog()) {
    if (tool.detect.kind != ToolDetect::Kind::Path) programs.emplace(tool.detect.binary);
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& tool : tool_catalog()) {
    if (!tool.zshrc_snippet) continue;
    for (auto& name : snippet_hook_names(*tool.zshrc_snippet)) {
      if (!programs.count(name)) found.emplace_back(tool.id, std::move(name));
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lazygit", "git"},       {"bat", "less"},   {"zoxide", "_velto_cd"}, {"zoxide", "cd"},
      {"btm", "top"},           {"btm", "htop"},   {"dua", "du"},           {"csvlens", "csv"},
      {"trippy", "traceroute"}, {"trippy", "mtr"}, {"yozefu", "kafka"}};
  EXPECT_EQ(found, expected);
}

// These cases set the per-line rules. An alias with "=" gives its name, and a function definition
// at the start of a line, spaces allowed, gives its name. Text inside eval, names with a space,
// empty names and the conditional alias give none. _velto_cd and _velto_ count but
// _velto_claude_wrap does not, and only the first definition on a line counts. Each line is
// checked, blank ones yield nothing, and non-ASCII bytes may form a name.
TEST(SnippetHookNames, LineRules) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"alias ll=ls", {"ll"}},
      {"   alias less=\"bat --paging=always\"  ", {"less"}},
      {"alias noequals", {}},
      {"(( ! ${+aliases[lg]} )) && alias lg=lazygit", {}},
      {"git() {", {"git"}},
      {"  traceroute() { trip \"$@\"; }", {"traceroute"}},
      {"eval 'cat() {", {}},
      {"eval \"ls() { eza; }\"", {}},
      {"my fn() {", {}},
      {"() {", {}},
      {"_velto_cd() {", {"_velto_cd"}},
      {"_velto_claude_wrap() {", {}},
      {"_velto_() {", {"_velto_"}},
      {"f\xC3\xBC\xC3\xB1-1_x() {", {"f\xC3\xBC\xC3\xB1-1_x"}},
      {"alias f=g; h() {", {"f"}},
      {"a() {\nb() {\n\nalias c=d", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snippet_hook_names(c.text), c.names) << c.text;
  }
}

// Every snippet is valid zsh syntax (placeholders are plain words to the parser).
TEST(ToolCatalog, SnippetsParseAsZsh) {
  // The test is skipped when zsh is not on PATH. zsh -n only parses, so no command in a snippet
  // runs.
  if (!velto::tools::find_in_path("zsh")) GTEST_SKIP() << "zsh is not installed";
  velto::testing::TempDir dir;
  for (const auto& tool : tool_catalog()) {
    if (!tool.zshrc_snippet) continue;
    const auto file = dir / (std::string(tool.id) + ".zsh");
    std::ofstream(file) << *tool.zshrc_snippet;
    const auto result = velto_core::run_process({{"zsh", "-n", file.string()}});
    EXPECT_TRUE(result.success()) << tool.id << ": " << result.err;
  }
}

}  // namespace

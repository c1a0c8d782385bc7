#include "tools/suggestions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/catalog.hpp"
#include "velto_core/process.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::render_zshrc_suggestions;
using velto::tools::ToolState;
using Lines = std::vector<std::string>;

Lines lines_of(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The case lines between `open` and the next "  esac"; empty when `open` is missing.
Lines case_lines(const std::string& text, const std::string& open) {
  const Lines lines = lines_of(text);
  auto it = std::find(lines.begin(), lines.end(), open);
  Lines out;
  if (it == lines.end()) return out;
  for (++it; it != lines.end() && *it != "  esac"; ++it) out.push_back(*it);
  return out;
}

// The name each case line matches.
Lines names(const Lines& cases) {
  Lines out;
  for (const auto& line : cases) out.push_back(line.substr(4, line.find(')') - 4));
  return out;
}

const std::string handler_case = "  case \"$1\" in";
const std::string hook_case = "  case \"$cmd\" in";

ToolState all_detected() {
  ToolState state;
  for (const auto& tool : velto::tools::tool_catalog()) state.detected.emplace_back(tool.id);
  return state;
}

TEST(ZshrcSuggestions, NothingDetected) {
  const std::string text = render_zshrc_suggestions({});
  const Lines commands = case_lines(text, handler_case);
  EXPECT_EQ(commands.size(), 27u);
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      "    fzf-make) printf '\\033]7341;auth=%s;fzf_make;fzf-make;fzf-make\\007' "
                      "\"$VELTO_OSC_AUTH\" ;;"),
            commands.end());
  EXPECT_EQ(names(case_lines(text, hook_case)),
            (Lines{"git", "less", "_velto_cd", "cd", "top", "htop", "du", "csv", "traceroute",
                   "mtr", "kafka"}));
  EXPECT_EQ(case_lines(text, hook_case)[4],
            "    top) printf '\\033]7341;auth=%s;btm;top;bottom\\007' \"$VELTO_OSC_AUTH\" ;;");
  EXPECT_NE(text.find("printf '\\033]7341;auth=%s;csvlens;cat *.csv;csvlens\\007'"),
            std::string::npos);
  EXPECT_NE(text.find("printf '\\033]7341;auth=%s;fzf_make;make;fzf-make\\007'"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("add-zsh-hook preexec _velto_suggest_preexec\n"));
  EXPECT_EQ(text.find("Ptmux"), std::string::npos);
}

TEST(ZshrcSuggestions, EverythingDetected) {
  const std::string text = render_zshrc_suggestions(all_detected());
  EXPECT_TRUE(
      text.starts_with("command_not_found_handler() {\n"
                       "  echo \"zsh: command not found: $1\" >&2\n"
                       "  return 127\n"
                       "}\n\n# Case-insensitive"))
      << text;
  EXPECT_EQ(text.find("_velto_suggest_preexec"), std::string::npos);
  EXPECT_NE(text.find("zle -N accept-line _velto_accept_line\n"), std::string::npos);
}

TEST(ZshrcSuggestions, PartlyDetected) {
  ToolState state = all_detected();
  std::erase(state.detected, "bat");
  std::erase(state.detected, "fzf_make");
  const std::string text = render_zshrc_suggestions(state);
  EXPECT_EQ(names(case_lines(text, handler_case)), (Lines{"bat", "fzf-make"}));
  EXPECT_EQ(names(case_lines(text, hook_case)), (Lines{"less"}));
  EXPECT_EQ(text.find("csvlens"), std::string::npos);
  EXPECT_NE(text.find("fzf_make;make;fzf-make"), std::string::npos);
}

// Runs `script` in a clean zsh after the suggestion text; its standard output.
class ZshRun : public ::testing::Test {
 protected:
  void SetUp() override {
    zsh_ = velto_core::find_in_path("zsh", "/usr/bin:/bin:/usr/local/bin");
    if (!zsh_) GTEST_SKIP() << "zsh is not installed";
  }

  velto_core::ProcessResult run(const ToolState& state, const std::string& script) {
    const fs::path file = dir_ / "suggest.zsh";
    std::ofstream(file) << render_zshrc_suggestions(state);
    velto_core::ProcessSpec spec;
    // zle is not active outside an interactive shell: a silent stand-in takes its calls.
    spec.argv = {*zsh_, "-f", "-c", "zle() { }\nsource " + file.string() + "\n" + script};
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(),
                                        "VELTO_OSC_AUTH=t0k"};
    spec.timeout = std::chrono::seconds(60);  // a guard against a hung shell only
    return velto_core::run_process(spec);
  }

  std::optional<std::string> zsh_;
  velto::testing::TempDir dir_;
};

TEST_F(ZshRun, TextParses) {
  for (const ToolState& state : {ToolState{}, all_detected()}) {
    const fs::path file = dir_ / "check.zsh";
    std::ofstream(file) << render_zshrc_suggestions(state);
    velto_core::ProcessSpec spec;
    spec.argv = {*zsh_, "-n", file.string()};
    const auto result = velto_core::run_process(spec);
    EXPECT_TRUE(result.success()) << result.err;
  }
}

TEST_F(ZshRun, HookSuggestsOncePerWord) {
  const auto result = run({},
                          "_velto_suggest_preexec 'top -o cpu'\n"
                          "_velto_suggest_preexec 'top'\n"
                          "_velto_suggest_preexec 'cat notes.txt'\n"
                          "_velto_suggest_preexec 'cat data.csv'\n"
                          "_velto_suggest_preexec 'make test'\n"
                          "_velto_suggest_preexec 'make'\n"
                          "_velto_suggest_preexec ' leading space'\n"
                          "_velto_suggest_preexec '$(touch pwned) x'\n");
  EXPECT_TRUE(result.success()) << result.err;
  EXPECT_EQ(result.out,
            "\x1b]7341;auth=t0k;btm;top;bottom\x07"
            "\x1b]7341;auth=t0k;fzf_make;make;fzf-make\x07");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // The csvlens suggestion needs cat as the first word of a shell's command lines.
  const auto fresh =
      run({}, "_velto_suggest_preexec 'cat data.tsv'\n_velto_suggest_preexec 'cat b.csv'\n");
  EXPECT_EQ(fresh.out, "\x1b]7341;auth=t0k;csvlens;cat *.csv;csvlens\x07");
}

TEST_F(ZshRun, NotFoundHandler) {
  const auto result = run({}, "trip 8.8.8.8; print rc=$?\nnosuchcommand; print rc=$?\n");
  EXPECT_EQ(result.out, "\x1b]7341;auth=t0k;trippy;trip;trippy\x07rc=127\nrc=127\n");
  EXPECT_EQ(result.err, "zsh: command not found: trip\nzsh: command not found: nosuchcommand\n");
}

// The widget lowercases a first word only when that word is unknown and its lowercase form a
// command, alias, function or builtin; anything else stays exactly as typed.
TEST_F(ZshRun, AcceptLineLowercasesOnlyUnknownFirstWords) {
  const struct {
    const char* typed;
    const char* accepted;
  } cases[] = {
      {"LS -la /Tmp", "ls -la /Tmp"},
      {"Cd /tmp", "cd /tmp"},
      {"LL", "ll"},
      {"Mine *.c", "Mine *.c"},
      {"DEBUG=1 make", "DEBUG=1 make"},
      {"./Build.sh --Fast", "./Build.sh --Fast"},
      {"/usr/bin/LS", "/usr/bin/LS"},
      {"Xyzzy arg", "Xyzzy arg"},
      {"ls Foo", "ls Foo"},
      {" LS", " LS"},
      {"", ""},
  };
  std::string script =
      "zle() { print -r -- \"zle $*\" }\nalias ll='ls -l'\nMine() { }\nmine() { }\n";
  for (const auto& c : cases) {
    script += "BUFFER=" + std::string("'") + c.typed +
              "'; _velto_accept_line; print -r -- \"[$BUFFER]\"\n";
  }
  const auto result = run({}, script);
  EXPECT_TRUE(result.success()) << result.err;
  std::string expected;
  for (const auto& c : cases) expected += std::string("zle .accept-line\n[") + c.accepted + "]\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace

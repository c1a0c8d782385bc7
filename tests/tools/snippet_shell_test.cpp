// The catalog's zsh snippets run in a real zsh against recording stand-ins for the tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tools/catalog.hpp"
#include "tools/dirs.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace {

using velto::testing::read_all;
using velto::testing::write_file;

namespace fs = std::filesystem;

// A stand-in that prints its name and arguments.
void add_fake(const fs::path& dir, const std::string& name) {
  // Prints the basename it was invoked by and each argument after a space, then a newline; e.g.
  // "bat x" gives "bat x".
  write_file(dir / name,
             "#!/bin/sh\nprintf '%s' \"${0##*/}\"\n"
             "for a in \"$@\"; do printf ' %s' \"$a\"; done\necho\n",
             0700);
}

using Values = std::map<std::string, std::string>;

// The snippet with its placeholders replaced by quoted words: the default settings, then
// `changes`.
std::string filled(std::string_view snippet, const Values& changes) {
  // Defaults for every placeholder the snippets use; entries in changes override them by key.
  Values values = {{"theme", "Dracula"},     {"page_output", "false"},
                   {"line_numbers", "true"}, {"git_integration", "true"},
                   {"icons", "true"},        {"delta_flags", "--line-numbers"}};
  for (const auto& [key, value] : changes) values[key] = value;
  std::string text(snippet);
  // Every {config.key} occurrence is replaced by the shell-quoted value, so a value with spaces
  // stays one word. Searching resumes from where the replacement started.
  for (const auto& [key, value] : values) {
    const std::string placeholder = "{config." + key + "}";
    for (auto pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos)) {
      text.replace(pos, placeholder.size(), velto::util::shell_quote(value));
    }
  }
  return text;
}

// A home with the program's bin directory first on PATH, then a "system" directory.
struct Shell {
  // The temporary directory is removed along with the Shell, so each case starts empty.
  velto::testing::TempDir dir;
  // fakes stands for the program's own bin directory and comes first on PATH; system comes after
  // it.
  fs::path fakes = dir / "velto" / "bin";
  fs::path system = dir / "system";

  // Writes the filled snippet, then a script that sources it and evals TEST_COMMAND. It runs that
  // script in zsh -f, so no startup files interfere, with only the listed environment. HOME,
  // XDG_CONFIG_HOME and the zoxide data directory all point inside the temporary directory, and
  // the working directory is work.
  velto_core::ProcessResult run(std::string_view tool, const std::string& command,
                                const Values& settings = {}) {
    const fs::path snippet = dir / "snippet.zsh";
    std::ofstream(snippet) << filled(*velto::tools::find_tool(tool)->zshrc_snippet, settings);
    const fs::path script = dir / "script.zsh";
    // eval, so that aliases defined by the snippet apply to the command.
    std::ofstream(script) << "source " << snippet << "\neval \"$TEST_COMMAND\"\n";
    fs::create_directories(dir / "work");
    return velto_core::run_process(
        {{"zsh", "-f", script.string()},
         std::vector<std::string>{
             "PATH=" + fakes.string() + ":" + system.string() + ":/usr/bin:/bin",
             "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
             "VELTO_ZOXIDE_DATA_DIR=" + (dir / "zoxide").string(), "TEST_COMMAND=" + command},
         (dir / "work").string()});
  }
};

// Tests needing a real zsh are skipped, not failed, where none is on PATH.
#define REQUIRE_ZSH() \
  if (!velto::tools::find_in_path("zsh")) GTEST_SKIP() << "zsh is not installed"

// Each row gets a fresh Shell with only its listed fakes installed, and stdout must match exactly.
// Some wrappers choose differently on a terminal, and zsh's output here is not one. The last row
// shows that without oxker installed its dk alias is not defined.
TEST(ZshSnippets, WrappersReachTheTools) {
  REQUIRE_ZSH();
  const struct {
    const char* tool;
    std::vector<const char*> fakes;
    const char* command;
    const char* output;
  } cases[] = {
      {"btm", {"btm", "top"}, "top; top -b", "btm\ntop -b\n"},
      {"btm", {"btm", "htop"}, "htop; htop -t", "btm\nhtop -t\n"},
      {"dua", {"dua"}, "du; du -sh x", "dua\ndua -sh x\n"},  // not a terminal: not interactive
      {"trippy", {"trip"}, "traceroute h; mtr h", "trip h\ntrip h\n"},
      {"lazygit", {"lazygit", "git"}, "git; git status; lg", "lazygit\ngit status\nlazygit\n"},
      {"csvlens",
       {"csvlens", "cat"},
       "csv a.csv; csv a.txt; catcsv b",
       "csvlens a.csv\ncat a.txt\ncsvlens b\n"},
      {"bat",
       {"bat"},
       "cat x.txt",
       "bat --paging=never --theme=Dracula --style=header,numbers,changes x.txt\n"},
      {"bat",
       {"bat", "csvlens"},
       "cat d.TSV",  // csvlens only on a terminal
       "bat --paging=never --theme=Dracula --style=header,numbers,changes d.TSV\n"},
      {"bat",
       {"bat"},
       "print -r -- $BAT_THEME $BAT_STYLE ${PAGER-unset}",
       "Dracula header,numbers,changes unset\n"},
      {"eza",
       {"eza"},
       "ls -x; ll; lt",
       "eza --group-directories-first --icons=auto -x\n"
       "eza --group-directories-first --icons=auto -la\n"
       "eza --group-directories-first --icons=auto --tree --level=2\n"},
      {"taskwarrior",
       {"task"},
       "ta buy milk; [[ -f ~/.taskrc ]] && echo rc",
       "task add buy milk\nrc\n"},
      {"joshuto", {"joshuto"}, "fm; ranger", "joshuto\njoshuto\n"},
      {"git_delta", {"delta"}, "print -r -- $GIT_PAGER", "delta --line-numbers\n"},
      {"yozefu", {"yozf"}, "kafka; kafka topics", "yozf\nyozf topics\n"},
      {"rainfrog",
       {"rainfrog"},
       "pgui --url x; DATABASE_URL=u pgui",
       "rainfrog --url x\nrainfrog\n"},
      {"oxker", {"oxker"}, "docker-tui", "oxker\n"},
      {"oxker", {}, "whence -w dk || echo none", "dk: none\nnone\n"},  // tool absent: nothing
  };
  for (const auto& c : cases) {
    Shell shell;
    for (const char* fake : c.fakes) add_fake(shell.fakes, fake);
    const auto result = shell.run(c.tool, c.command);
    EXPECT_EQ(result.out, c.output) << c.tool << ": " << c.command << "\n" << result.err;
  }
}

// With page_output true the snippet exports PAGER and MANPAGER and wraps less and cat with bat
// --paging=always. The theme with a space reaches PAGER escaped.
TEST(ZshSnippets, BatPagingExportsPagers) {
  REQUIRE_ZSH();
  Shell shell;
  add_fake(shell.fakes, "bat");
  const auto result = shell.run("bat", "print -r -- \"$PAGER|$MANPAGER\"; less f; cat g",
                                {{"page_output", "true"}, {"theme", "Monokai Extended"}});
  EXPECT_EQ(result.out,
            "bat --paging=always --theme=Monokai\\ Extended|"
            "sh -c 'col -bx | bat -l man -p --theme=\"$BAT_THEME\"'\n"
            "bat --paging=always --theme=Monokai Extended f\n"
            "bat --paging=always --theme=Monokai Extended --style=header,numbers,changes g\n")
      << result.err;
}

// A kafka in the program's bin directory is ignored and the wrapper calls yozf. Once a kafka
// exists in the system directory, that one is run.
TEST(ZshSnippets, KafkaPrefersARealKafkaOutsideTheBinDirectory) {
  REQUIRE_ZSH();
  Shell shell;
  add_fake(shell.fakes, "yozf");
  add_fake(shell.fakes, "kafka");  // one in the program's bin directory does not count
  EXPECT_EQ(shell.run("yozefu", "kafka topics").out, "yozf topics\n");
  add_fake(shell.system, "kafka");
  EXPECT_EQ(shell.run("yozefu", "kafka topics").out, "kafka topics\n");
}

// The first run writes the three settings. After the user replaces the file, two more runs append
// them once, after a blank line, and the second run adds nothing.
TEST(ZshSnippets, LazygitConfigIsCreatedOrCompletedOnce) {
  REQUIRE_ZSH();
  Shell shell;
  add_fake(shell.fakes, "lazygit");
  const fs::path config = shell.dir / "config" / "lazygit" / "config.yml";
  const std::string lines =
      "reporting: \"off\"\nstartupPopupVersion: 1\ndisableStartupPopups: true\n";
  shell.run("lazygit", "true");
  EXPECT_EQ(read_all(config), lines);

  std::ofstream(config) << "gui:\n  border: rounded\n";
  shell.run("lazygit", "true");
  shell.run("lazygit", "true");
  EXPECT_EQ(read_all(config), "gui:\n  border: rounded\n\n" + lines);
}

// cd goes to a directory that exists directly, and otherwise asks the jump function that zoxide's
// init output defines. A name neither knows gives zsh's error and status 1. The zoxide data
// directory is created on start.
TEST(ZshSnippets, ZoxideCdFallsBackAndReports) {
  REQUIRE_ZSH();
  Shell shell;
  fs::create_directories(shell.dir / "work" / "sub");
  fs::create_directories(shell.dir / "proj");
  // The stand-in's init defines the jump function; it knows "proj" only.
  write_file(shell.fakes / "zoxide",
             "#!/bin/sh\ncat <<'EOS'\n__velto_z() { [[ $1 == proj ]] && builtin cd " +
                 (shell.dir / "proj").string() + "; }\nEOS\n",
             0700);

  const auto result = shell.run("zoxide", "cd sub && pwd; cd proj && pwd; cd nowhere; echo $?");
  EXPECT_EQ(result.out,
            (shell.dir / "work" / "sub").string() + "\n" + (shell.dir / "proj").string() + "\n1\n");
  EXPECT_EQ(result.err, "cd: no such file or directory: nowhere\n");
  EXPECT_TRUE(fs::is_directory(shell.dir / "zoxide"));
}

}  // namespace

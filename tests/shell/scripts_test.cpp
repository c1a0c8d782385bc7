// Every embedded script passes the shells' own syntax checks and shellcheck as a POSIX sh
// script (the wrappers run under dash on Linux and /bin/sh on macOS), or python3's compiler;
// the start-up files' zsh and bash blocks pass their shell's checks; and what the program
// embeds is exactly the file in the source tree.
#include "shell/detail/scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/detail/wrappers.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

std::string lint(const std::vector<std::string>& argv) {
  const auto result = velto_core::run_process({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (result.success()) return "";
  return argv.front() + ": " + result.status_text() + "\n" + result.out + result.err;
}

// The checks for a script, by its kind.
std::vector<std::vector<std::string>> checks(const fs::path& file) {
  if (file.extension() == ".py")
    return {
        {"python3", "-c", "import ast,sys; ast.parse(open(sys.argv[1]).read())", file.string()}};
  if (file.extension() == ".zsh") return {{"zsh", "-n", file.string()}};
  // The bash blocks that .zshrc shares must parse in zsh too.
  if (file.extension() == ".bash")
    return {{"bash", "-n", file.string()},
            {"zsh", "-n", file.string()},
            {"shellcheck", "-s", "bash", file.string()}};
  return {{"sh", "-n", file.string()},
          {"dash", "-n", file.string()},
          {"bash", "-n", file.string()},
          {"shellcheck", "-s", "sh", file.string()}};
}

TEST(EmbeddedScripts, AreTheSourceFiles) {
  ASSERT_FALSE(embedded_scripts().empty());
  for (const auto& script : embedded_scripts()) {
    SCOPED_TRACE(script.file);
    EXPECT_EQ(script.text,
              testing::read_all(testing::test_source(fs::path("..") / "src" / "shell" / "scripts" /
                                                     std::string(script.file))));
  }
  EXPECT_THROW(embedded_script("missing.sh"), Error);
}

TEST(EmbeddedScripts, PassEveryLint) {
  testing::TempDir dir;
  for (const auto& script : embedded_scripts()) {
    SCOPED_TRACE(script.file);
    const fs::path file = dir / std::string(script.file);
    std::ofstream(file) << script.text;
    for (const auto& check : checks(file)) EXPECT_EQ(lint(check), "");
  }
}

TEST(EmbeddedScripts, FilledWrappersPassEveryLint) {
  testing::TempDir dir;
  // Values that would break a script if they were not quoted.
  const WrapperValues values{"/opt/my velto/it's \"here\"/velto", "https://x.test/$(id)`id`;x",
                             "/tmp/run time/'rt'"};
  auto scripts = utility_wrappers(values);
  for (auto& script : agent_wrappers(values)) scripts.push_back(std::move(script));
  for (const auto& script : scripts) {
    if (script.name == "velto-diag") continue;  // python, checked above
    SCOPED_TRACE(script.name);
    const fs::path file = dir / (script.name + ".sh");
    std::ofstream(file) << script.text;
    for (auto check : checks(file)) {
      // The values are meant literally: shellcheck's note on "$(" inside quotes is moot.
      if (check.front() == "shellcheck") check.insert(check.begin() + 1, {"-e", "SC2016"});
      EXPECT_EQ(lint(check), "");
    }
  }
}

TEST(FillPlaceholder, InsertsOneSingleQuotedWordEachTime) {
  EXPECT_EQ(fill_placeholder("a=__X__ b=__X__", "__X__", "it's"), "a='it'\\''s' b='it'\\''s'");
  EXPECT_EQ(fill_placeholder("a=__X__", "__X__", ""), "a=''");
  EXPECT_EQ(fill_placeholder("none", "__X__", "v"), "none");
}

}  // namespace
}  // namespace velto::shell

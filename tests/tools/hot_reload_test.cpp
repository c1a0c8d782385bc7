// Reloading a hooks directory's tool integration, and the completion warm-up.
#include "tools/hot_reload.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "tools/compdump.hpp"
#include "tools/zsh_render.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::read_all;

using velto::tools::hot_reload_tools_init;
using velto::tools::ToolConfig;
using velto::tools::ToolState;

// Traces the generation parser on a table of file texts. Surrounding whitespace and a single
// leading plus sign are accepted. Anything else yields 1: empty, signed, hex, two numbers, a
// doubled sign, zero, or out of range. 18446744073709551614 advances to the largest 64-bit value,
// but that value itself has no successor and restarts at 1.
TEST(ToolsGen, NextGeneration) {
  const struct {
    const char* text;
    std::uint64_t next;
  } cases[] = {
      {"7", 8},
      {"7\n", 8},
      {" 41 \r\n", 42},
      {"+5", 6},
      {"", 1},
      {"abc", 1},
      {"-3", 1},
      {"0x10", 1},
      {"1 2", 1},
      {"++1", 1},
      {"0", 1},
      {"18446744073709551614", 18446744073709551615u},
      {"18446744073709551615", 1},  // the largest value wraps
      {"18446744073709551616", 1},
  };
  // Streaming the input text labels which row failed.
  for (const auto& c : cases) EXPECT_EQ(velto::tools::next_tools_gen(c.text), c.next) << c.text;
}

// Each test gets its own home, a hooks directory inside it, and a fixed ToolState that the
// detection callback returns. The rendered output therefore depends only on what the test puts in
// state.
struct HotReloadTest : ::testing::Test {
  velto::testing::IsolatedHome env;
  // Declared after env, so env.dir is already initialised when this path is built.
  fs::path hooks = env.dir / "hooks";
  ToolState state;
  std::vector<bool> detected_with;  // the sandboxed flag of each detection

  // VELTO_DATA_DIR is pointed into the isolated home so the reload cannot touch a real data
  // directory.
  HotReloadTest() {
    ::setenv("VELTO_DATA_DIR", (env.dir / "data").c_str(), 1);
    fs::create_directories(hooks);
    // With bat detected, enabled and in the program's bin, the rendered init covers a single tool.
    state.detected = state.enabled = state.in_velto_bin = {"bat"};
  }

  // The default target is value-initialised, so its flag is false; the expected render in the
  // first test passes false to match. The callback ignores the ToolConfig and returns state, and
  // the flag it receives is appended to detected_with.
  std::uint64_t reload(const velto::tools::HooksToolTarget& target = {}) {
    return hot_reload_tools_init(hooks.string(), target, [this](const ToolConfig&, bool flag) {
      detected_with.push_back(flag);
      return state;
    });
  }
};

// Generation 7 becomes 8, written back as "8" with no newline. The old init is replaced by the
// same render built from an empty config. A second reload gives 9. With the generation file
// removed, counting restarts at 1, and no atuin directory appears because atuin is not in state.
TEST_F(HotReloadTest, RewritesInitAndAdvancesTheGeneration) {
  std::ofstream(hooks / "tools-gen") << "7\n";
  std::ofstream(hooks / "tools-init.sh") << "old";
  EXPECT_EQ(reload(), 8u);
  EXPECT_EQ(read_all(hooks / "tools-gen"), "8");
  EXPECT_EQ(read_all(hooks / "tools-init.sh"), velto::tools::render_zshrc_tools({}, state, false));
  EXPECT_EQ(reload(), 9u);
  fs::remove(hooks / "tools-gen");
  EXPECT_EQ(reload(), 1u);
  EXPECT_FALSE(fs::exists(hooks / "atuin"));
}

// Making tools-init.sh a directory makes the init write fail. The error propagates as velto::Error
// and the stored generation stays at 3.
TEST_F(HotReloadTest, FailedInitWriteLeavesTheGeneration) {
  std::ofstream(hooks / "tools-gen") << "3";
  fs::create_directories(hooks / "tools-init.sh");
  EXPECT_THROW(reload(), velto::Error);
  EXPECT_EQ(read_all(hooks / "tools-gen"), "3");
}

// The target's first field is the flag handed to detection, and its second is the atuin database.
// With both given, the generated atuin config names that exact path as db_path.
TEST_F(HotReloadTest, RendersForTheShellsFlagAndAtuinDatabase) {
  const fs::path db = env.dir / "w" / ".velto" / "users" / "default" / "atuin" / "history.db";
  state.detected = state.enabled = state.in_velto_bin = {"bat", "atuin"};
  reload({true, db});
  EXPECT_EQ(detected_with, std::vector<bool>{true});
  EXPECT_NE(read_all(hooks / "atuin" / "config.toml").find("db_path = \"" + db.string() + "\"\n"),
            std::string::npos);
}

// The shell can rewrite its hooks directory: the record found there is never believed.
TEST_F(HotReloadTest, ARecordPlantedInTheDirectoryIsNotReadBack) {
  // A target record pointing at another database is written into the hooks directory itself. The
  // reload is then told no database is known.
  const fs::path elsewhere = env.dir / "elsewhere.db";
  velto::tools::write_hooks_tool_target(hooks, {false, elsewhere});
  state.detected = state.enabled = state.in_velto_bin = {"atuin"};
  // Detection still receives the true flag. Without a database path the planted record must not
  // fill the gap.
  reload({true, std::nullopt});
  EXPECT_EQ(detected_with, std::vector<bool>{true});
  // No database known for it: atuin is left out rather than started on its own defaults.
  EXPECT_FALSE(fs::exists(hooks / "atuin" / "config.toml"));
  EXPECT_EQ(read_all(hooks / "tools-init.sh").find("ATUIN_CONFIG_DIR"), std::string::npos);
}

// A zsh stand-in that records each run, takes a moment, and leaves a dump behind.
struct WarmUpTest : ::testing::Test {
  // Each warm-up test gets its own home; the cache, dump, home and data paths below all sit inside
  // it.
  velto::testing::IsolatedHome env;
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  fs::path cache = env.dir / "cache";  // XDG_CACHE_HOME
  fs::path dump = cache / "oh-my-zsh" / ".zcompdump";
  fs::path home = env.dir / "home";
  fs::path data = env.dir / "data";

  WarmUpTest() {
    ::setenv("VELTO_DATA_DIR", data.c_str(), 1);
    // The fake zsh appends one line per run to the runs log and saves its second argument as the
    // last script. It sleeps 0.3 s so concurrent callers overlap, then writes "dump" to the dump
    // path.
    stubs.add_script("zsh", "echo run >> '" + (env.dir / "runs").string() +
                                "'; printf '%s' \"$2\" > '" + (env.dir / "script").string() +
                                "'; /bin/sleep 0.3; echo dump > '" + dump.string() + "'");
  }

  void user_framework() {
    fs::create_directories(home / ".oh-my-zsh");
    std::ofstream(home / ".oh-my-zsh" / "oh-my-zsh.sh") << "#";
  }
  // Sets the dump's modification time to now minus age; a negative age puts it in the future.
  void dump_aged(std::chrono::seconds age) {
    fs::create_directories(dump.parent_path());
    std::ofstream(dump) << "old";
    fs::last_write_time(dump, fs::file_time_type::clock::now() - age);
  }
  // One "run" line is logged per zsh start, so counting newlines counts runs.
  std::size_t runs() const {
    const std::string log = read_all(env.dir / "runs");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  std::string last_script() const { return read_all(env.dir / "script"); }
};

// The threshold is one day, inclusive. Future, fresh, 23 h and 86340 s dumps cause no run, while
// 86400 s and 72 h each cause exactly one. Each row re-ages the dump first, so a previous run's
// fresh dump does not carry over.
TEST_F(WarmUpTest, RunsOnlyForAStaleDump) {
  using namespace std::chrono_literals;
  user_framework();
  const struct {
    std::chrono::seconds age;
    std::size_t runs;
  } cases[] = {{-1h, 0},
               {0s, 0},
               {23h, 0},
               // A minute short of a day: a loaded machine may take seconds to get to the check.
               {86340s, 0},
               {86400s, 1},
               {72h, 1}};
  for (const auto& c : cases) {
    dump_aged(c.age);
    const std::size_t before = runs();
    velto::tools::warm_compdump();
    EXPECT_EQ(runs() - before, c.runs) << c.age.count();
  }
  // A missing dump also triggers a run, and the new dump is what the fake zsh wrote.
  fs::remove(dump);
  velto::tools::warm_compdump();
  EXPECT_EQ(read_all(dump), "dump\n");
}

// Neither home nor data holds a framework, so zsh never starts, yet the cache directory is still
// created.
TEST_F(WarmUpTest, NoFrameworkNoRunButTheCacheExists) {
  velto::tools::warm_compdump();
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(fs::is_directory(cache / "oh-my-zsh"));
}

// The program's own framework in the data directory is chosen only when its oh-my-zsh.sh exceeds
// 100 bytes. At exactly 100 bytes the user's ~/.oh-my-zsh wins, and at 101 bytes the data copy
// does.
TEST_F(WarmUpTest, TheProgramsOwnFrameworkWinsWhenItIsReal) {
  user_framework();
  fs::create_directories(data / "oh-my-zsh");
  std::ofstream(data / "oh-my-zsh" / "oh-my-zsh.sh") << std::string(100, '#');
  velto::tools::warm_compdump();
  ASSERT_EQ(runs(), 1u);
  EXPECT_NE(last_script().find("export ZSH='" + (home / ".oh-my-zsh").string() + "'"),
            std::string::npos);

  std::ofstream(data / "oh-my-zsh" / "oh-my-zsh.sh") << std::string(101, '#');
  // Removing the dump forces the second run; otherwise the fresh dump from the first run would
  // suppress it.
  fs::remove(dump);
  velto::tools::warm_compdump();
  ASSERT_EQ(runs(), 2u);
  EXPECT_NE(last_script().find("export ZSH='" + (data / "oh-my-zsh").string() + "'"),
            std::string::npos);
  // The script also points ZSH_COMPDUMP at the cache path, which is where the fake zsh wrote.
  EXPECT_NE(last_script().find("export ZSH_COMPDUMP='" + dump.string() + "'"), std::string::npos);
}

// Four threads call at once while the fake zsh's 0.3 s sleep keeps the first run in progress, and
// only one zsh run may be logged.
TEST_F(WarmUpTest, ConcurrentCallsRunZshOnce) {
  user_framework();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { velto::tools::warm_compdump(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs(), 1u);
}

}  // namespace

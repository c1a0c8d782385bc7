// The hooks directory set-up: its layout and modes, the directory and workspace checks that
// keep a planted link from redirecting a write, the generated start-up files' syntax, and the
// hot reload of a directory whose shell replaced its files with links and FIFOs.
#include "shell/hooks_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_dirs.hpp"
#include "shell/runtime_dir.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "tools/atuin_config.hpp"
#include "tools/zsh_render.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_all;
using testing::write_file;

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

class HooksDirTest : public ::testing::Test {
 protected:
  HooksDirTest() {
    fs::create_directories(ws);
    fs::create_directories(velto_bin);
    write_file(velto_bin / "bat", "#!/bin/sh\n", 0755);
    state.detected = state.enabled = state.in_velto_bin = {"bat", "atuin"};
  }

  HooksRequest request(std::uint32_t id, bool sandboxed = false, bool trusted = false) const {
    return {.shell_id = id,
            .sandboxed = sandboxed,
            .trusted = trusted,
            .workspace = sandboxed ? std::optional<fs::path>(ws) : std::nullopt,
            .history_scope = "Team A/B",
            .server = "https://x.test/'$(id)",
            .executable = "/opt/velto it's/velto"};
  }

  fs::path set_up(const HooksRequest& r) {
    return setup_hooks_in(tmp, r, [this](const tools::ToolConfig&, bool sandboxed) {
      detected_with.push_back(sandboxed);
      return state;
    });
  }

  testing::IsolatedHome env{testing::IsolatedHome::Dirs::created};
  testing::ScopedEnv data{"VELTO_DATA_DIR", (env.dir / "vdata").string()};
  fs::path velto_bin = env.dir / "vdata" / "bin";
  fs::path tmp = env.dir / "tmp";
  fs::path ws = env.dir / "work space";
  fs::path outside = env.dir / "outside";
  tools::ToolState state;
  std::vector<bool> detected_with;

 private:
  bool made_tmp_ = fs::create_directories(tmp) && fs::create_directories(outside);
};

TEST_F(HooksDirTest, SetsUpEveryFileWithItsMode) {
  const fs::path hooks = set_up(request(7));
  EXPECT_EQ(hooks.parent_path(), fs::canonical(tmp));
  const std::string name = hooks.filename().string();
  const std::string stem = hooks_dir_stem(::getpid(), 7);
  ASSERT_TRUE(name.starts_with(stem)) << name;
  EXPECT_EQ(name.size(), stem.size() + 12) << name;
  EXPECT_EQ(mode_of(hooks), 0700u);
  for (const char* script :
       {"claude", "codex", "opencode", "tmux", "velto", "vt", "open", "xdg-open", "pbcopy", "xclip",
        "xsel", "wl-copy", "velto-diag", "eilmeldung"}) {
    EXPECT_EQ(mode_of(hooks / "bin" / script), 0755u) << script;
  }
  for (const char* file :
       {".zshenv", ".zshrc", ".zprofile", "bash_env.sh", ".bashrc", ".profile", "tools-init.sh",
        "tools-gen", "atuin/config.toml", "tools-target.json"}) {
    EXPECT_EQ(mode_of(hooks / file), 0644u) << file;
  }
  EXPECT_EQ(read_all(hooks / "tools-gen"), "1");
  EXPECT_EQ(read_all(hooks / "tools-init.sh"), tools::render_zshrc_tools({}, state, false));
  const fs::path db = env.dir / "vdata" / "atuin" / "Team_A_B" / "history.db";
  EXPECT_EQ(read_all(hooks / "atuin" / "config.toml"), tools::render_atuin_config({}, db));
  EXPECT_TRUE(fs::is_directory(db.parent_path()));
  EXPECT_TRUE(fs::is_directory(env.dir / "vdata" / "zoxide" / "Team_A_B"));
  EXPECT_EQ(fs::read_symlink(hooks / "bin" / "bat"), velto_bin / "bat");
  EXPECT_EQ(detected_with, std::vector<bool>{false});

  // The start-up files point at this directory; the wrapper names this program and server.
  EXPECT_NE(read_all(hooks / ".zshrc").find("export VELTO_HOOKS_DIR='" + hooks.string() + "'"),
            std::string::npos);
  EXPECT_NE(read_all(hooks / "bin" / "velto").find("_R='/opt/velto it'\\''s/velto'"),
            std::string::npos);

  const auto registered = registered_hooks_dirs();
  const auto entry = std::find_if(registered.begin(), registered.end(),
                                  [&](const HooksEntry& e) { return e.dir == hooks; });
  ASSERT_NE(entry, registered.end());
  EXPECT_EQ(entry->target, (tools::HooksToolTarget{false, db}));
}

// Every set-up makes a directory under a name nobody had, so nothing left at a name (by
// another user, or by a sandboxed shell of an earlier set-up) is ever used.
TEST_F(HooksDirTest, EverySetUpMakesAFreshDirectory) {
  const fs::path first = set_up(request(7));
  write_file(first / "bin" / "ls", "#!/bin/sh\necho planted\n", 0755);
  fs::create_directory_symlink(outside, first / "bin" / "to-outside");
  const fs::path second = set_up(request(7));
  EXPECT_NE(second, first);
  EXPECT_EQ(mode_of(second), 0700u);
  for (const char* planted : {"ls", "to-outside"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(second / "bin" / planted))) << planted;
  }
  EXPECT_EQ(mode_of(second / "bin" / "velto"), 0755u);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A TMPDIR that names no directory does not cost the shell its hooks: the runtime directory
// goes where it goes without TMPDIR (/tmp, but on macOS).
TEST_F(HooksDirTest, ATemporaryDirectoryThatIsNoneCountsAsUnset) {
  const fs::path fallback = [] {
    const testing::ScopedEnv unset("TMPDIR", std::nullopt);
    return platform::system_temp_dir();
  }();
  const fs::path runtime_name = "velto-runtime-" + std::to_string(::geteuid());
  // Made here only if it is not there yet, and then removed again (when nothing else went in).
  const bool had_runtime = fs::exists(fs::symlink_status(fallback / runtime_name));
  write_file(env.dir / "a-file", "");
  const struct {
    std::string tmpdir;
    fs::path temp_dir;
  } cases[] = {
      {(env.dir / "missing").string(), fallback},
      {(env.dir / "a-file").string(), fallback},
      {"relative", fallback},
      {"", fallback},
      {outside.string(), outside},
  };
  std::uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const fs::path runtime = fs::canonical(c.temp_dir) / runtime_name / "shells";
    fs::path hooks;
    ASSERT_NO_THROW(hooks = set_up(request(id++)));
    EXPECT_NE(
        read_all(hooks / ".zshrc").find("export VELTO_RUNTIME_DIR='" + runtime.string() + "'"),
        std::string::npos);
    EXPECT_EQ(velto_runtime_dir(), runtime);
  }
  std::error_code ignored;
  if (!had_runtime) fs::remove_all(fallback / runtime_name, ignored);
}

TEST_F(HooksDirTest, SandboxedShellKeepsItsDataInTheWorkspaceAndGetsTheWarmDump) {
  write_file(env.dir / "cache" / "oh-my-zsh" / ".zcompdump", "warm dump");
  const fs::path hooks = set_up(request(10, true));
  EXPECT_EQ(read_all(ws / ".velto" / "zcompdump"), "warm dump");
  EXPECT_TRUE(fs::is_directory(ws / ".velto" / "users" / "Team_A_B" / "zoxide"));
  const fs::path db = ws / ".velto" / "users" / "Team_A_B" / "atuin" / "history.db";
  EXPECT_TRUE(fs::is_directory(db.parent_path()));
  EXPECT_NE(read_all(hooks / "atuin" / "config.toml").find(db.string()), std::string::npos);
  EXPECT_EQ(detected_with, std::vector<bool>{true});

  // A dump already there is kept, even when the warm one is newer.
  write_file(ws / ".velto" / "zcompdump", "own dump");
  set_up(request(10, true));
  EXPECT_EQ(read_all(ws / ".velto" / "zcompdump"), "own dump");
}

// Whichever start-up files a shell reads, and however often zsh reloads the tool integration,
// the hooks bin directory is first on PATH and there only, ahead of the tools' own bin.
TEST_F(HooksDirTest, TheHooksBinStaysFirstAndOnceOnPath) {
  const fs::path hooks = set_up(request(60));
  const std::string bin = (hooks / "bin").string();
  const std::string tools_bin = velto_bin.string();
  const std::string report = "printf 'PATH=%s\\n' \"$PATH\"";
  // Two hot reloads as the prompt hook finds them.
  const std::string reloads =
      "for g in 2 3; do printf %s $g > \"$VELTO_HOOKS_DIR/tools-gen\"; _velto_precmd; done; ";
  const std::string home = (env.dir / "home").string();
  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::string variable;  // which start-up file the shell is pointed at, NAME=value
    bool tools;            // the tool integration is sourced too
  } cases[] = {
      {"zsh login, two reloads",
       {"zsh", "-l", "-i", "-c", reloads + report},
       "ZDOTDIR=" + hooks.string(),
       true},
      {"interactive bash",
       {"bash", "--rcfile", (hooks / ".bashrc").string(), "-i", "-c", report},
       "BASH_ENV=",
       false},
      {"bash script",
       {"bash", "-c", report},
       "BASH_ENV=" + (hooks / "bash_env.sh").string(),
       false},
      {"interactive sh",
       {"sh", "-i", "-c", report},
       "ENV=" + (hooks / "bash_env.sh").string(),
       false},
      {"sh login file",
       {"sh", "-c", ". \"$P\"; " + report},
       "P=" + (hooks / ".profile").string(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The shell starts as its session starts it: the hooks bin already first.
    const auto result = velto_core::run_process(
        {.argv = c.argv,
         .env = std::vector<std::string>{"HOME=" + home, "PATH=" + bin + ":/usr/bin:/bin",
                                         "TERM=dumb", c.variable},
         .cwd = home,
         .timeout = std::chrono::seconds(60)});
    const auto at = result.out.rfind("PATH=");
    ASSERT_NE(at, std::string::npos) << result.out << result.err;
    const std::string path = result.out.substr(at + 5, result.out.find('\n', at) - at - 5);
    const std::string expected =
        bin + ":" + (c.tools ? tools_bin + ":" : std::string()) + "/usr/bin:/bin";
    EXPECT_EQ(path, expected) << result.err;
  }
}

// A history scope is any text the server sends; a long one still gets its own data
// directories, with the shell's hooks.
TEST_F(HooksDirTest, ALongHistoryScopeKeepsItsDataApartUnderNamesThatFit) {
  const std::string common(300, 's');
  std::uint32_t id = 50;
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "unsandboxed");
    std::vector<fs::path> zoxide_dirs;
    for (const std::string& scope : {common + "1", common + "2"}) {
      HooksRequest r = request(++id, sandboxed);
      r.history_scope = scope;
      fs::path hooks;
      ASSERT_NO_THROW(hooks = set_up(r));
      const fs::path zoxide = tools::zoxide_data_dir(r.workspace, scope, sandboxed);
      EXPECT_TRUE(fs::is_directory(zoxide)) << zoxide;
      EXPECT_TRUE(fs::is_directory(
          tools::atuin_history_db_path(r.workspace, scope, sandboxed).parent_path()));
      EXPECT_NE(read_all(hooks / ".zshrc").find(zoxide.string()), std::string::npos);
      EXPECT_TRUE(zoxide.parent_path().filename().string().starts_with(std::string(64, 's')) ||
                  zoxide.filename().string().starts_with(std::string(64, 's')))
          << zoxide;
      zoxide_dirs.push_back(zoxide);
    }
    EXPECT_NE(zoxide_dirs[0], zoxide_dirs[1]);
  }
}

// A scope's data kept under its whole long name before such names were shortened is found
// again: the first shell moves it to the short name, and later shells leave a stale copy be.
TEST_F(HooksDirTest, ALongScopesDataUnderItsOldNameMovesToItsShortName) {
  const std::string scope(100, 'h');  // the old name: the scope itself
  std::uint32_t id = 70;
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "unsandboxed");
    HooksRequest r = request(++id, sandboxed);
    r.history_scope = scope;
    const fs::path zoxide = tools::zoxide_data_dir(r.workspace, scope, sandboxed);
    const fs::path db = tools::atuin_history_db_path(r.workspace, scope, sandboxed);
    ASSERT_NE(zoxide.string().find(std::string(64, 'h') + "-"), std::string::npos) << zoxide;
    // Where the old name put them: the scope's component spelled whole.
    const auto old_of = [&](const fs::path& path) {
      std::string text = path.string();
      const std::string short_name = tools::scope_dir_name(scope);
      text.replace(text.find(short_name), short_name.size(), scope);
      return fs::path(text);
    };
    write_file(old_of(zoxide) / "db.zo", "visited");
    write_file(old_of(db), "history");
    ASSERT_NO_THROW(set_up(r));
    EXPECT_EQ(read_all(zoxide / "db.zo"), "visited");
    EXPECT_EQ(read_all(db), "history");
    EXPECT_FALSE(fs::exists(old_of(zoxide)));
    EXPECT_FALSE(fs::exists(old_of(db)));

    write_file(old_of(zoxide) / "db.zo", "stale");
    r.shell_id = ++id;
    ASSERT_NO_THROW(set_up(r));
    EXPECT_EQ(read_all(zoxide / "db.zo"), "visited");
  }
}

// Links a sandboxed shell planted under <workspace>/.velto never make the set-up create or
// write anything elsewhere, nor keep the shells after it from their hooks: a planted directory
// is moved aside (it is the workspace's own) and made anew.
TEST_F(HooksDirTest, LinksPlantedInTheWorkspaceAreNotFollowed) {
  write_file(env.dir / "cache" / "oh-my-zsh" / ".zcompdump", "warm dump");
  fs::create_directories(ws / ".velto");
  fs::create_symlink(outside / "dump", ws / ".velto" / "zcompdump");  // dangling
  fs::create_directory_symlink(outside, ws / ".velto" / "users");
  EXPECT_NO_THROW(set_up(request(11, true)));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(is_link(ws / ".velto" / "zcompdump"));
  EXPECT_TRUE(
      fs::is_directory(fs::symlink_status(ws / ".velto" / "users" / "Team_A_B" / "zoxide")));
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(ws / ".velto")) {
    if (entry.path().filename().string().starts_with("users.moved-")) moved.push_back(entry.path());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fs::read_symlink(moved[0]), outside);
}

// The generated files parse in every shell that reads them, for every kind of shell.
TEST_F(HooksDirTest, GeneratedFilesPassTheShellsSyntaxChecks) {
  const struct {
    const char* label;
    bool sandboxed, trusted;
  } modes[] = {{"unsandboxed", false, false}, {"isolated", true, false}, {"trusted", true, true}};
  std::uint32_t id = 20;
  for (const auto& m : modes) {
    const fs::path hooks = set_up(request(++id, m.sandboxed, m.trusted));
    const std::vector<std::pair<const char*, std::vector<const char*>>> checks = {
        {".zshenv", {"zsh"}},
        {".zshrc", {"zsh"}},
        {".zprofile", {"zsh"}},
        {".bashrc", {"bash"}},
        {"bash_env.sh", {"bash", "sh", "dash"}},
        {".profile", {"bash", "sh", "dash", "zsh"}},
    };
    for (const auto& [file, shells] : checks) {
      for (const char* shell : shells) {
        SCOPED_TRACE(std::string(m.label) + " " + file + " " + shell);
        const auto result = velto_core::run_process(
            {.argv = {shell, "-n", (hooks / file).string()}, .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(result.success()) << result.out << result.err;
      }
    }
    // zsh-only blocks never reach what bash reads.
    EXPECT_EQ(read_all(hooks / ".bashrc").find("add-zsh-hook"), std::string::npos);
    EXPECT_EQ(read_all(hooks / ".bashrc").find("bindkey"), std::string::npos);
  }
}

// A shell set up before atuin was there gets it at a later reload, with the config of its own
// scope's database: tools-init.sh never points atuin at a config that was not written.
TEST_F(HooksDirTest, AtuinFoundByAReloadGetsTheConfigOfTheShellsScope) {
  const struct {
    const char* label;
    bool sandboxed;
    fs::path db;
  } cases[] = {
      {"unsandboxed", false, env.dir / "vdata" / "atuin" / "Team_A_B" / "history.db"},
      {"sandboxed", true, ws / ".velto" / "users" / "Team_A_B" / "atuin" / "history.db"},
  };
  std::uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    state.detected = state.enabled = state.in_velto_bin = {"bat"};
    const fs::path hooks = set_up(request(++id, c.sandboxed));
    ASSERT_FALSE(fs::exists(hooks / "atuin"));

    std::optional<HooksReload> reloaded;
    for (auto& r : hot_reload_registered([](const tools::ToolConfig&, bool) {
           tools::ToolState s;
           s.detected = s.enabled = s.in_velto_bin = {"bat", "atuin"};
           return s;
         })) {
      if (r.dir == hooks) reloaded = std::move(r);
    }
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->gen, std::optional<std::uint64_t>(2)) << reloaded->error;
    EXPECT_NE(read_all(hooks / "tools-init.sh").find("export ATUIN_CONFIG_DIR="),
              std::string::npos);
    EXPECT_EQ(read_all(hooks / "atuin" / "config.toml"), tools::render_atuin_config({}, c.db));
    EXPECT_TRUE(fs::is_directory(c.db.parent_path()));
  }
}

// A sandboxed shell may replace any file of its hooks directory; a hot reload then writes
// only inside the directory, never through a link, and never waits on a FIFO.
TEST_F(HooksDirTest, HotReloadNeverWritesThroughWhatTheShellPlanted) {
  const fs::path hooks = set_up(request(30, true));
  write_file(outside / "victim", "untouched");
  fs::remove(hooks / "tools-init.sh");
  fs::create_symlink(outside / "victim", hooks / "tools-init.sh");
  fs::remove(hooks / "tools-gen");
  testing::make_fifo(hooks / "tools-gen");
  fs::remove_all(hooks / "atuin");
  fs::create_directory_symlink(outside, hooks / "atuin");
  // A record planted in the directory is not believed either.
  write_file(hooks / "tools-target.json", R"({"sandboxed":false,"atuin_db":"/etc/x"})");

  HooksReload reloaded;
  for (const auto& r : hot_reload_registered([](const tools::ToolConfig&, bool) {
         tools::ToolState s;
         s.detected = s.enabled = {"atuin"};
         return s;
       })) {
    if (r.dir == hooks) reloaded = r;
  }
  EXPECT_EQ(read_all(outside / "victim"), "untouched");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), {}),
            std::vector<fs::path>{outside / "victim"});
  // The atuin link is refused; what was written before stays written.
  EXPECT_FALSE(reloaded.gen) << reloaded.error;
  EXPECT_NE(reloaded.error.find("atuin"), std::string::npos) << reloaded.error;
  EXPECT_FALSE(is_link(hooks / "tools-init.sh"));

  // With the link gone, the FIFO counts as a missing generation.
  fs::remove(hooks / "atuin");
  for (const auto& r :
       hot_reload_registered([](const tools::ToolConfig&, bool) { return tools::ToolState{}; })) {
    if (r.dir == hooks) reloaded = r;
  }
  EXPECT_EQ(reloaded.gen, std::optional<std::uint64_t>(1)) << reloaded.error;
  EXPECT_EQ(read_all(hooks / "tools-gen"), "1");
}

}  // namespace
}  // namespace velto::shell

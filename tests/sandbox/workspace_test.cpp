// Confining sandboxed shells to their workspace: the planned host paths and links, the private
// home, and real shells on real pseudo-terminals under the system's confinement.
#include "sandbox/workspace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "platform/openpty.hpp"
#include "sandbox/apply.hpp"
#include "support/child_process.hpp"
#include "support/sandbox_layers.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_side.hpp"
#include "terminal/child_setup.hpp"

namespace velto::sandbox {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(SensitiveEnvVar, NamesThatLookLikeCredentials) {
  const std::map<std::string, bool> cases{
      {"github_token", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"MY_PASSWORD", true},
      {"NPM_TOKEN", true},
      {"GOOGLE_CLOUD_KEYFILE", true},
      {"_SECRET", true},
      {"VELTO_TOKEN", true},
      {"Anthropic_Api_Key", true},
      {"GCP_CREDENTIALS", true},
      {"PGPASSWORD", true},
      {"PASSWORD", true},
      {"MYSQL_PWD", true},
      {"SSH_AUTH_SOCK", true},
      {"OLDPWD", false},
      {"PWD", false},
      {"AWS_REGION", false},
      {"TOKEN", false},
      {"SECRET", false},
      {"KEYCHAIN", false},
      {"GCP_PROJECT", false},
      {"KEY", false},
      {"PATH", false},
      {std::string("\xff_TOKEN"), false},
  };
  for (const auto& [name, sensitive] : cases) {
    EXPECT_EQ(is_sensitive_env_var(name), sensitive) << name;
  }
}

// A URL's password in a variable of any name (DATABASE_URL) is as much a credential.
TEST(SensitiveEnvVar, ValuesWithAUrlPasswordAreLeftOut) {
  const std::vector<std::string> env = {"DATABASE_URL=postgres://u:pass@db.example/app",
                                        "REDIS=redis://:pass@127.0.0.1:6379",
                                        "MIRRORS=https://a.example https://u:p@b.example/x",
                                        "PGPASSWORD=p",
                                        "MYSQL_PWD=p",
                                        "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1",
                                        "HOMEPAGE=https://user@example.org/~me",
                                        "SITE=https://example.org/a:b@c",
                                        "OLDPWD=/home/u",
                                        "EMPTY=",
                                        "PATH=/usr/bin"};
  EXPECT_EQ(without_credentials(env),
            (std::vector<std::string>{"HOMEPAGE=https://user@example.org/~me",
                                      "SITE=https://example.org/a:b@c", "OLDPWD=/home/u",
                                      "EMPTY=", "PATH=/usr/bin"}));
}

void touch(const fs::path& path, std::string_view content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

class PlanTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path root = fs::canonical(temp.path());
  fs::path home = root / "home";
  fs::path ws = root / "ws";
  PrivateDirs dirs = private_dirs(ws);
  SandboxHost host;
  WorkspaceRequest request;

  void SetUp() override {
    fs::create_directories(ws);
    for (const char* name : {".zshrc", ".profile", ".claude.json", ".codex/auth.json",
                             ".config/opencode/x", ".oh-my-zsh/oh-my-zsh.sh"}) {
      touch(home / name);
    }
    fs::create_directories(root / "data");
    fs::create_directories(root / "runtime");
    host.home = home;
    host.runtime_dir = root / "runtime";
    host.data_dir = root / "data";
    request.workspace = ws;
    request.hooks_dir = (root / "hooks").string();
    request.sidecar_dir = (root / "sidecars/1").string();
  }
};

TEST_F(PlanTest, IsolatedWithoutBridges) {
  fs::create_directories(root / "ro");
  fs::create_directories(root / "rw");
  host.allow_list.allowed_ro = {root / "ro", root / "missing", root / "ro/"};
  host.allow_list.allowed_rw = {root / "rw", root / "runtime"};

  const auto plan = plan_confinement(request, host);
  EXPECT_TRUE(plan.isolated);
  EXPECT_EQ(plan.rw_paths,
            (Paths{root / "hooks", root / "sidecars/1", root / "runtime", root / "rw"}));
  EXPECT_EQ(plan.ro_paths, (Paths{home / ".oh-my-zsh", root / "data", root / "ro"}));
  EXPECT_EQ(plan.links,
            (std::vector<SandboxLink>{{home / ".oh-my-zsh", dirs.home / ".oh-my-zsh"}}));
}

// An allow-list file is read as a shell may have written it: what no shell may get grants
// nothing, and the user hears of each such entry.
TEST_F(PlanTest, AllowListEntriesNoShellMayGetGrantNothingAndAreNamed) {
  fs::create_directories(root / "ro");
  fs::create_directories(root / "rw");
  fs::create_directories(home / ".ssh");
  host.protected_places.homes = {home};
  host.protected_places.own = {root / "runtime"};
  host.protected_places.secrets = {{home / ".ssh", "SSH keys"}};
  host.allow_list.allowed_ro = {"/", home, root / "ro", home / ".ssh"};
  host.allow_list.allowed_rw = {root / "runtime", root / "rw"};
  const auto plan = plan_confinement(request, host);
  EXPECT_EQ(plan.ro_paths, (Paths{home / ".oh-my-zsh", root / "data", root / "ro"}));
  EXPECT_EQ(plan.rw_paths,
            (Paths{root / "hooks", root / "sidecars/1", root / "runtime", root / "rw"}));
  EXPECT_EQ(plan.notices,
            (std::vector<std::string>{
                "allowed path skipped: /: the root directory is never allowed",
                "allowed path skipped: " + home.string() +
                    ": the home directory and the directories above it are never allowed",
                "allowed path skipped: " + (home / ".ssh").string() +
                    ": keys and credentials are never allowed: SSH keys",
                "allowed path skipped: " + (root / "runtime").string() +
                    ": velto's own files are never allowed",
            }));
}

TEST_F(PlanTest, AnAllowListThatCannotBeReadGrantsNothingAndIsNamed) {
  touch(home / ".config/velto/sandbox_paths.json", R"({"allowed_ro": ["/a"], "allowed_ro": []})");
  const SandboxHost read = read_sandbox_host(request, {"HOME=" + home.string()});
  ASSERT_TRUE(read.allow_list_error);
  EXPECT_EQ(read.allow_list, SandboxConfig{});
  const auto plan = plan_confinement(request, read);
  ASSERT_EQ(plan.notices.size(), 1u);
  EXPECT_EQ(plan.notices[0],
            "the allow-list cannot be read, so none of its paths is allowed: reading sandbox "
            "allow-list " +
                (home / ".config/velto/sandbox_paths.json").string() +
                ": duplicate key \"allowed_ro\"");
}

TEST_F(PlanTest, IsolatedBridgesAddTheirExistingPathsAndLinks) {
  request.auth = {.claude = true, .codex = true, .opencode = true};
  host.claude_tmp = root / "claude-tmp";
  fs::create_directories(*host.claude_tmp);
  const auto plan = plan_confinement(request, host);
  EXPECT_EQ(plan.rw_paths,
            (Paths{root / "hooks", root / "sidecars/1", root / "runtime", home / ".claude.json",
                   root / "claude-tmp", home / ".codex", home / ".config/opencode"}));
  EXPECT_EQ(plan.links, (std::vector<SandboxLink>{
                            {home / ".oh-my-zsh", dirs.home / ".oh-my-zsh"},
                            {home / ".claude.json", dirs.home / ".claude.json"},
                            {home / ".codex", dirs.home / ".codex"},
                            {home / ".config/opencode", dirs.config / "opencode"},
                        }));
}

TEST_F(PlanTest, TrustedReadsRcFilesAndBridgesEveryAgentWithoutLinks) {
  request.mode = SandboxMode::Trusted;
  const auto plan = plan_confinement(request, host);
  EXPECT_FALSE(plan.isolated);
  EXPECT_EQ(plan.ro_paths,
            (Paths{home / ".zshrc", home / ".profile", home / ".oh-my-zsh", root / "data"}));
  EXPECT_EQ(plan.rw_paths,
            (Paths{root / "hooks", root / "sidecars/1", root / "runtime", home / ".claude.json",
                   home / ".codex", home / ".config/opencode"}));
  EXPECT_TRUE(plan.links.empty());
}

TEST_F(PlanTest, UnknownHomeGivesNoHostState) {
  request.mode = SandboxMode::Trusted;
  host.home.reset();
  const auto plan = plan_confinement(request, host);
  EXPECT_EQ(plan.ro_paths, (Paths{root / "data"}));
  EXPECT_EQ(plan.rw_paths, (Paths{root / "hooks", root / "sidecars/1", root / "runtime"}));
  EXPECT_TRUE(plan.links.empty());
}

TEST_F(PlanTest, RelativeOrMissingHomeIsUnknown) {
  request.auth.codex = true;
  EXPECT_FALSE(read_sandbox_host(request, {"PATH=/bin"}).home);
  for (const std::string relative : {"HOME=rel/home", "HOME=", "HOME=."}) {
    EXPECT_FALSE(read_sandbox_host(request, {relative}).home) << relative;
  }
  EXPECT_EQ(read_sandbox_host(request, {"HOME=" + home.string()}).home, home);
}

class PrivateHomeTest : public PlanTest {
 protected:
  fs::path host_dir = home / ".oh-my-zsh";

  void make(const fs::path& link) {
    ConfinementPlan plan;
    plan.workspace = ws;
    plan.links = {{host_dir, link}};
    make_private_home(plan);
  }
  bool links_to_host(const fs::path& link) {
    return fs::is_symlink(link) && fs::read_symlink(link) == host_dir;
  }
};

TEST_F(PrivateHomeTest, CreatesTheDirectoriesAndReplacesOnlyEmptyPlaceholders) {
  const fs::path absent = dirs.home / "a/b/absent";
  const fs::path empty_dir = dirs.home / "empty_dir";
  const fs::path full_dir = dirs.home / "full_dir";
  const fs::path empty_file = dirs.home / "empty_file";
  const fs::path full_file = dirs.home / "full_file";
  const fs::path stale_link = dirs.home / "stale_link";
  const fs::path good_link = dirs.home / "good_link";
  fs::create_directories(empty_dir);
  touch(full_dir / "kept");
  touch(empty_file);
  touch(full_file, "kept");
  fs::create_symlink(root / "elsewhere", stale_link);
  fs::create_symlink(host_dir.string() + "/", good_link);

  for (const auto& link :
       {absent, empty_dir, full_dir, empty_file, full_file, stale_link, good_link}) {
    make(link);
  }
  for (const auto& dir : {dirs.home, dirs.config, dirs.cache, dirs.state, dirs.data, dirs.tmp}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_TRUE(links_to_host(absent));
  EXPECT_TRUE(links_to_host(empty_dir));
  EXPECT_TRUE(fs::exists(full_dir / "kept"));
  EXPECT_TRUE(links_to_host(empty_file));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(full_file)));
  EXPECT_TRUE(links_to_host(stale_link));
  EXPECT_EQ(fs::read_symlink(good_link), host_dir.string() + "/");  // already right: untouched
}

TEST_F(PrivateHomeTest, NeverWritesThroughALinkTheShellCouldHavePlanted) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "home");
  touch(outside / "home/victim");  // an empty file the link rule would replace
  fs::create_directories(ws / ".velto");
  fs::create_directory_symlink(outside, ws / ".velto/config");
  fs::create_directory_symlink(outside / "home", ws / ".velto/home");

  make(dirs.home / "victim");
  make(dirs.config / "sub/x");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside / "home/victim")));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  EXPECT_TRUE(fs::is_directory(dirs.cache));
}

TEST_F(PrivateHomeTest, MissingWorkspaceIsNotCreated) {
  ws = root / "missing";
  make(private_dirs(ws).home / "x");
  EXPECT_FALSE(fs::exists(ws));
}

// --- Real shells, confined by the system ---

using Outcome = velto::testing::ChildOutcome;
using terminal::ChildPlan;
using terminal::fork_child;
using terminal::plan_child;
using terminal::ShellLaunch;
using velto::testing::read_all;
using velto::testing::wait_status;

// Runs `plan` on a fresh pseudo-terminal until its output ends.
Outcome run_plan(const ChildPlan& plan) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  const pid_t pid = fork_child(plan, slave);
  close(slave);
  Outcome outcome;
  outcome.output = read_all(master);
  close(master);
  outcome.status = wait_status(pid);
  return outcome;
}

// The shell's plan as a session would make it, with /bin/sh running `script` instead of
// reading commands, on a fresh pseudo-terminal. `after_plan` runs between planning and fork.
Outcome run_shell(ShellLaunch config, std::vector<std::string> env, const std::string& script,
                  const std::function<void()>& after_plan = {}) {
  config.settings.shell = "/bin/sh";
  ChildPlan plan = plan_child(config, std::move(env));
  if (after_plan) after_plan();
  // The shell's argv ends the plan's (after bwrap's command line when it confines).
  plan.argv.pop_back();
  plan.argv.insert(plan.argv.end(), {"/bin/sh", "-c", script});
  return run_plan(plan);
}

// "<name>=yes" when the command succeeded, else "<name>=no".
constexpr std::string_view probe_function =
    "probe() { name=$1; shift; if (\"$@\") >/dev/null 2>&1; then echo \"$name=yes\"; "
    "else echo \"$name=no\"; fi; }\n";

class ConfinedShellTest : public PlanTest {
 protected:
  fs::path ro = root / "ro";
  fs::path config_dir = home / ".config/velto";
  ShellLaunch config;

  void SetUp() override {
    if (auto reason = platform::fs_confinement_unavailable()) {
      GTEST_SKIP() << "no file-system confinement here: " << *reason;
    }
    PlanTest::SetUp();
    config.settings.sandbox = ws;
    touch(ro / "f", "readable\n");
    touch(config_dir / "sandbox_paths.json",
          "{\"allowed_ro\": [\"" + ro.string() + "\"], \"allowed_rw\": []}");
    // Host lookups of this process read these; never the real home or data directory.
    setenv("HOME", home.c_str(), 1);
    setenv("VELTO_DATA_DIR", (root / "data").c_str(), 1);
  }

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "AWS_SECRET_ACCESS_KEY=a",
            "GITHUB_TOKEN=g",
            "KEEP=1",
            "WS=" + ws.string(),
            "RO=" + ro.string(),
            "REAL_HOME=" + home.string()};
  }

  std::map<std::string, std::string> run(const std::string& script) {
    const auto outcome = run_shell(config, env(), std::string(probe_function) + script);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return velto::testing::values_of(outcome.output);
  }
};

// Each layer a Linux session can use: the process confining itself, or bubblewrap with either
// view.
class LayerTest : public ConfinedShellTest,
                  public ::testing::WithParamInterface<velto::testing::Layer> {
 protected:
  void SetUp() override {
    ConfinedShellTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    auto layer = velto::testing::make_layer(GetParam(), &why);
    if (!layer) GTEST_SKIP() << why;
    config.sandbox_layer = std::move(*layer);
  }
};

TEST_P(LayerTest, IsolatedShellLivesInItsPrivateHome) {
  auto out = run(R"sh(
echo "home=$HOME"; echo "tmp=$TMPDIR"; echo "cfg=$XDG_CONFIG_HOME"; echo "data=$XDG_DATA_HOME"
echo "cache=$XDG_CACHE_HOME"; echo "state=$XDG_STATE_HOME"; echo "pwd=$(pwd)"
echo "aws=${AWS_SECRET_ACCESS_KEY-unset}"; echo "gh=${GITHUB_TOKEN-unset}"; echo "keep=$KEEP"
echo "velto_ws=$VELTO_WORKSPACE"
probe write_ws sh -c 'echo x > "$WS/made" && echo y > "$HOME/in_home" && echo z > "$TMPDIR/t"'
probe write_real_home touch "$REAL_HOME/escaped"
probe read_ro cat "$RO/f"
probe write_ro touch "$RO/g"
probe omz test -r "$HOME/.oh-my-zsh/oh-my-zsh.sh"
probe read_real_rc cat "$REAL_HOME/.zshrc"
)sh");
  const fs::path private_root = ws / ".velto";
  EXPECT_EQ(out["home"], (private_root / "home").string());
  EXPECT_EQ(out["tmp"], (private_root / "tmp").string());
  EXPECT_EQ(out["cfg"], (private_root / "config").string());
  EXPECT_EQ(out["data"], (private_root / "data").string());
  EXPECT_EQ(out["cache"], (private_root / "cache").string());
  EXPECT_EQ(out["state"], (private_root / "state").string());
  EXPECT_EQ(out["pwd"], ws.string());
  EXPECT_EQ(out["aws"], "unset");
  EXPECT_EQ(out["gh"], "unset");
  EXPECT_EQ(out["keep"], "1");
  EXPECT_EQ(out["velto_ws"], ws.string());
  EXPECT_EQ(out["write_ws"], "yes");
  EXPECT_EQ(out["write_real_home"], "no");
  EXPECT_EQ(out["read_ro"], "yes");
  EXPECT_EQ(out["write_ro"], "no");
  EXPECT_EQ(out["omz"], "yes");
  EXPECT_EQ(out["read_real_rc"], "no");
  EXPECT_FALSE(fs::exists(home / "escaped"));
  EXPECT_TRUE(fs::exists(private_root / "home/in_home"));
}

TEST_P(LayerTest, TrustedShellKeepsTheHomeAndReadsItsRcFiles) {
  config.settings.sandbox_mode = SandboxMode::Trusted;
  auto out = run(R"sh(
echo "home=$HOME"; echo "gh=${GITHUB_TOKEN-unset}"
probe read_rc cat "$HOME/.zshrc"
probe write_rc sh -c 'echo x >> "$HOME/.zshrc"'
probe write_home touch "$HOME/new"
probe write_bridge touch "$HOME/.codex/new"
probe write_tmp mktemp
)sh");
  EXPECT_EQ(out["home"], home.string());
  EXPECT_EQ(out["gh"], "g");
  EXPECT_EQ(out["read_rc"], "yes");
  EXPECT_EQ(out["write_rc"], "no");
  EXPECT_EQ(out["write_home"], "no");
  EXPECT_EQ(out["write_bridge"], "yes");
  EXPECT_EQ(out["write_tmp"], "yes");
  // bubblewrap gives the shell a /tmp of its own; Landlock alone leaves no temporary directory
  // of the host's writable, and the shell gets the workspace's.
  EXPECT_EQ(fs::exists(ws / ".velto" / "tmp"), GetParam() == velto::testing::Layer::landlock);
}

TEST_P(LayerTest, ReadOnlyWorkspace) {
  config.settings.sandbox_ro = true;
  touch(ws / "f", "inside\n");
  auto out = run(R"sh(
probe read_ws cat "$WS/f"
probe write_ws touch "$WS/g"
)sh");
  EXPECT_EQ(out["read_ws"], "yes");
  EXPECT_EQ(out["write_ws"], "no");
}

TEST_P(LayerTest, BridgedAgentStateIsUsableThroughThePrivateHome) {
  config.settings.sandbox_auth.codex = true;
  auto out = run(R"sh(
probe read_codex cat "$HOME/.codex/auth.json"
probe write_codex sh -c 'echo token > "$HOME/.codex/new"'
probe write_opencode touch "$HOME/.config/opencode/new"
)sh");
  EXPECT_EQ(out["read_codex"], "yes");
  EXPECT_EQ(out["write_codex"], "yes");
  EXPECT_EQ(out["write_opencode"], "no");
  EXPECT_TRUE(fs::exists(home / ".codex/new"));
}

TEST_P(LayerTest, ReadOnlyAllowListedParentKeepsTheWritablePlacesBeneathItWritable) {
  // The tree that holds the workspace and a read-write entry, allowed read-only (as `velto
  // sandbox allow` of a parent directory does).
  const fs::path tree = root / "tree";
  config.settings.sandbox = tree / "ws";
  fs::create_directories(tree / "ws");
  fs::create_directories(tree / "rw");
  touch(tree / "f", "in-tree\n");
  touch(config_dir / "sandbox_paths.json", "{\"allowed_ro\": [\"" + tree.string() +
                                               "\"], \"allowed_rw\": [\"" + (tree / "rw").string() +
                                               "\"]}");
  auto out = run("TREE='" + tree.string() + "'\n" + R"sh(
probe write_ws sh -c 'echo x > "$1/ws/made"' sh "$TREE"
probe write_rw sh -c 'echo x > "$1/rw/made"' sh "$TREE"
probe read_tree cat "$TREE/f"
probe write_tree touch "$TREE/g"
probe write_ro touch "$RO/g"
)sh");
  EXPECT_EQ(out["write_ws"], "yes");
  EXPECT_EQ(out["write_rw"], "yes");
  EXPECT_EQ(out["read_tree"], "yes");
  EXPECT_EQ(out["write_tree"], "no");
  EXPECT_EQ(out["write_ro"], "no");
  EXPECT_TRUE(fs::exists(tree / "ws" / "made"));
  EXPECT_FALSE(fs::exists(tree / "g"));
}

// An allowed directory the workspace holds anyway is the workspace's own: the shell may rename
// and remove it (in bubblewrap no mount of its own pins it in place).
TEST_P(LayerTest, AnAllowedDirectoryInsideTheWorkspaceStaysTheShellsToMove) {
  touch(ws / "sub" / "f", "in-sub\n");
  touch(ws / "kept" / "f", "in-kept\n");
  touch(config_dir / "sandbox_paths.json", "{\"allowed_ro\": [\"" + (ws / "kept").string() +
                                               "\"], \"allowed_rw\": [\"" + (ws / "sub").string() +
                                               "\"]}");
  auto out = run(R"sh(
probe rename_rw mv "$WS/sub" "$WS/sub-renamed"
probe remove_ro rm -r "$WS/kept"
)sh");
  EXPECT_EQ(out["rename_rw"], "yes");
  EXPECT_EQ(out["remove_ro"], "yes");
  EXPECT_TRUE(fs::exists(ws / "sub-renamed" / "f"));
  EXPECT_FALSE(fs::exists(ws / "kept"));
}

TEST_P(LayerTest, MissingWorkspaceKeepsTheShellFromStarting) {
  config.settings.sandbox = root / "missing";
  const auto outcome = run_shell(config, env(), "echo STARTED");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "velto: child process failed: ENOENT: No such file or directory\r\n");
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_P(LayerTest, StartsInTheRequestedDirectoryOnlyWithinTheWorkspace) {
  fs::create_directories(ws / "sub" / "deeper");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", ws / "out");
  touch(ws / "file");
  struct Case {
    const char* label;
    SandboxMode mode;
    std::string cwd;
    fs::path expected;
  };
  const Case cases[] = {
      {"beneath the workspace", SandboxMode::Isolated, (ws / "sub/deeper").string(),
       ws / "sub/deeper"},
      {"beneath the workspace, trusted", SandboxMode::Trusted, (ws / "sub").string(), ws / "sub"},
      {"relative, from the workspace", SandboxMode::Isolated, "sub", ws / "sub"},
      {"outside", SandboxMode::Isolated, (root / "outside").string(), ws},
      {"outside, trusted", SandboxMode::Trusted, (root / "outside").string(), ws},
      {"through a link out of the workspace", SandboxMode::Isolated, (ws / "out").string(), ws},
      {"a file", SandboxMode::Isolated, (ws / "file").string(), ws},
      {"missing", SandboxMode::Isolated, (ws / "missing").string(), ws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config.settings.sandbox_mode = c.mode;
    config.cwd = c.cwd;
    EXPECT_EQ(run("echo \"pwd=$(pwd)\"\n")["pwd"], c.expected.string());
  }
}

TEST_P(LayerTest, MissingShellProgramReportsItselfAsAnUnconfinedOneDoes) {
  touch(ws / "not-executable", "echo started\n");
  touch(ws / "sub" / "run-me", "#!/bin/sh\necho started\n");
  fs::permissions(ws / "sub" / "run-me", fs::perms::owner_all);
  struct Case {
    std::string shell;
    std::optional<std::string> cwd;
    std::string output;
    int status;
  };
  const std::string failed = "velto: child process failed: ";
  const Case cases[] = {
      {"velto-no-such-shell", std::nullopt, failed + "ENOENT: No such file or directory\r\n", 1},
      {"/nonexistent/velto-shell", std::nullopt, failed + "ENOENT: No such file or directory\r\n",
       1},
      {(ws / "not-executable").string(), std::nullopt, failed + "EACCES: Permission denied\r\n", 1},
      // A relative program is looked up from where the shell starts.
      {"./run-me", "sub", "started\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    config.settings.shell = c.shell;
    config.cwd = c.cwd;
    const auto outcome = run_plan(plan_child(config, env()));
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST_F(ConfinedShellTest, FailedConfinementKeepsTheShellFromStarting) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // The kernel stacks at most 16 confinements; permissive ones fill the stack, so the
    // shell's own is refused.
    for (int i = 0; i < 64; ++i) {
      if (apply_sandbox("/", {}, {}, false)) break;
    }
    const auto shell = run_shell(config, env(), "echo STARTED");
    std::fputs(shell.output.c_str(), stdout);
    std::fflush(stdout);
    _exit(shell.status);
  }
  close(fds[1]);
  const std::string output = read_all(fds[0]);
  close(fds[0]);
  EXPECT_EQ(wait_status(pid), 1) << output;
  EXPECT_EQ(output.find("STARTED"), std::string::npos) << output;
  EXPECT_EQ(output.rfind("velto: sandbox apply failed: ", 0), 0u) << output;
  EXPECT_NE(output.find("\r\nvelto: child process failed: EPERM: Operation not permitted\r\n"),
            std::string::npos)
      << output;
}

TEST_P(LayerTest, AllowListedPathSwappedForALinkGrantsNothing) {
  // A read-only allow-list entry inside the workspace, then replaced by a shell with a link
  // to what it wants to read.
  const fs::path data = ws / "data";
  fs::create_directories(data);
  touch(root / "outside" / "secret", "secret\n");
  touch(config_dir / "sandbox_paths.json",
        "{\"allowed_ro\": [\"" + data.string() + "\"], \"allowed_rw\": []}");
  fs::remove(data);
  fs::create_directory_symlink(root / "outside", data);
  // The user running the session hears of it, whatever --quiet says.
  std::ostringstream told;
  std::streambuf* const standard_error = std::cerr.rdbuf(told.rdbuf());
  auto out = run("probe through_link cat \"$WS/data/secret\"\nprobe outside cat '" +
                 (root / "outside" / "secret").string() + "'\n");
  std::cerr.rdbuf(standard_error);
  EXPECT_EQ(out["through_link"], "no");
  EXPECT_EQ(out["outside"], "no");
  EXPECT_EQ(told.str(), "  \x1b[33m[sandbox]\x1b[0m allowed path skipped: " + data.string() +
                            ": it now resolves to " + (root / "outside").string() + "\n");
}

TEST_F(ConfinedShellTest, BwrapBindsAnExtraBelowTheWorkspaceAsItWasChecked) {
  std::string why;
  auto layer = velto::testing::make_layer(velto::testing::Layer::bwrap_whole_tree, &why);
  if (!layer) GTEST_SKIP() << why;
  config.sandbox_layer = std::move(*layer);
  // A read-write allow-list entry inside a read-only workspace, which another shell of the
  // workspace replaces, after this shell's sandbox was prepared and before it starts, with a
  // link to the read-only extra.
  config.settings.sandbox_ro = true;
  const fs::path data = ws / "data";
  touch(config_dir / "sandbox_paths.json",
        "{\"allowed_ro\": [\"" + ro.string() + "\"], \"allowed_rw\": [\"" + data.string() + "\"]}");
  const std::string script =
      "echo \"seen=$(cat \"$WS/data/f\")\"\n"
      "probe write_data sh -c 'echo x > \"$WS/data/new\"'\n";
  struct Case {
    const char* label;
    bool swapped;
  };
  for (const Case c : {Case{"left alone", false}, Case{"swapped for a link", true}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data);
    fs::remove_all(ws / "moved");
    fs::remove(ro / "new");
    touch(data / "f", "inside\n");
    const auto outcome = run_shell(config, env(), std::string(probe_function) + script, [&] {
      if (!c.swapped) return;
      fs::rename(data, ws / "moved");
      fs::create_directory_symlink("../ro", data);
    });
    // The read-only extra is never seen, nor written, through the link.
    EXPECT_EQ(outcome.output.find("readable"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(ro / "new"));
    // The directory that was checked is bound, or bwrap refuses to start the shell.
    auto out = velto::testing::values_of(outcome.output);
    if (c.swapped && outcome.status != 0) continue;
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(out["seen"], "inside") << outcome.output;
    EXPECT_EQ(out["write_data"], "yes") << outcome.output;
    EXPECT_TRUE(fs::exists((c.swapped ? ws / "moved" : data) / "new"));
  }
}

// The same swap under the process's own confinement: the rule of the read-write extra holds the
// directory that was checked, so the link leads only where the read-only extra's rule allows.
TEST_F(ConfinedShellTest, SelfConfinementGrantsAnExtraBelowTheWorkspaceAsItWasChecked) {
  config.settings.sandbox_ro = true;
  const fs::path data = ws / "data";
  touch(config_dir / "sandbox_paths.json",
        "{\"allowed_ro\": [\"" + ro.string() + "\"], \"allowed_rw\": [\"" + data.string() + "\"]}");
  touch(data / "f", "inside\n");
  const auto outcome = run_shell(
      config, env(),
      std::string(probe_function) + "probe write_data sh -c 'echo x > \"$WS/data/new\"'\n", [&] {
        fs::rename(data, ws / "moved");
        fs::create_directory_symlink("../ro", data);
      });
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(velto::testing::values_of(outcome.output)["write_data"], "no") << outcome.output;
  EXPECT_FALSE(fs::exists(ro / "new"));
}

TEST_F(PlanTest, ExtrasBelowWritablePlacesReachedThroughALinkAreSkipped) {
  // Below the workspace and below a read-write extra, a shell replaced a directory on the
  // way, or the path itself, with a link.
  fs::create_directories(ws / "sub" / "real");
  fs::create_directories(root / "rw" / "real");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", ws / "link");
  fs::create_directory_symlink(root / "outside", ws / "sub" / "swapped");
  fs::create_directory_symlink(root / "outside", root / "rw" / "swapped");
  velto::testing::LogCapture log;
  const auto kept = without_planted_links(
      ws, {ws / "sub", root / "rw", ws / "link"},
      {ws / "sub" / "real", ws / "link" / "x", ws / "sub" / "swapped", root / "rw" / "real",
       root / "rw" / "swapped", root / "outside", ws / "missing"});
  EXPECT_EQ(kept.rw_paths, (Paths{ws / "sub", root / "rw"}));
  EXPECT_EQ(kept.ro_paths, (Paths{ws / "sub" / "real", root / "rw" / "real", root / "outside"}));
  EXPECT_EQ(log.count("sandbox path passes through a symbolic link, skipped"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Layers, LayerTest,
                         ::testing::Values(velto::testing::Layer::landlock,
                                           velto::testing::Layer::bwrap_whole_tree,
                                           velto::testing::Layer::bwrap_allowed_only),
                         [](const auto& info) { return velto::testing::layer_name(info.param); });

}  // namespace
}  // namespace velto::sandbox

// The agent launch wrappers as shared shells run them: written by write_scripts into hooks bin
// directories, run under dash and bash, each launch in a process group of its own as a shell
// runs a job, with fake agents first on PATH that make a transcript file or a database row
// when the test says so. Judged by the sidecars, the sequences, the launch lock and the exit
// status; the test plays the session's tracker (it reads and deletes the bind file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/detail/wrappers.hpp"
#include "shell/runtime_dir.hpp"
#include "support/files.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SpawnedProcess;
using testing::TempDir;

constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string system_path() {
  const char* path = ::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

std::string real_tool(const std::string& name) {
  auto found = velto_core::find_in_path(name, system_path());
  if (!found) ADD_FAILURE() << name << " is not installed (scripts/install-deps)";
  return found.value_or("/nonexistent/" + name);
}

// How long the test waits for a launch to get somewhere: a guard against a hung wrapper, far
// beyond what a loaded machine needs, and well within the fake agents' own lives.
constexpr auto patience = 60s;

// Waits (up to `patience`) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (const auto give_up = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < give_up;) {
    if (done()) return true;
    ::usleep(50'000);
  }
  return done();
}

std::string agent_event(const std::string& payload) {
  return "\033]velto;auth=" + std::string(token) + ";" + payload + "\a";
}

// A fake agent: records its arguments, makes the session named in $CTL/session-<shell> when
// that file appears, and exits 7 when $CTL/exit-<shell> appears (both waits together bounded
// by two minutes, longer than any wait of the test).
std::string fake_agent(const std::string& make_session) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" >\"$CTL/args-$VELTO_SHELL_ID\"\n"
         "printf '%s' \"${TERMINFO:-}\" >\"$CTL/terminfo-$VELTO_SHELL_ID\"\n"
         "infocmp -1 | grep -c -e smcup -e rmcup >\"$CTL/screen-$VELTO_SHELL_ID\"\n"
         "i=0\n"
         "until [ -e \"$CTL/session-$VELTO_SHELL_ID\" ] || [ -e \"$CTL/exit-$VELTO_SHELL_ID\" ] "
         "||\n"
         "  [ $i -ge 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
         "if [ -e \"$CTL/session-$VELTO_SHELL_ID\" ]; then\n"
         "  id=$(cat \"$CTL/session-$VELTO_SHELL_ID\")\n" +
         make_session +
         "fi\n"
         "until [ -e \"$CTL/exit-$VELTO_SHELL_ID\" ] || [ $i -ge 1200 ]; do\n"
         "  sleep 0.1; i=$((i + 1)); done\n"
         "exit 7\n";
}

struct Agent {
  std::string name;
  std::string session;  // what the test asks the fake to make
  std::string bound;    // the session id the wrapper binds
  bool session_event;   // whether it announces the session
  std::string tag;      // its poller's log tag
};

const std::vector<Agent> agents = {
    {"claude", "c-1", "c-1", true, "claude"},
    {"codex", "x-2", "codex-id-x-2", true, "codex"},
    {"opencode", "ses_new", "ses_new", false, "oc"},
};

// The machine of one user: home, runtime directory, the fake agents and the tools the
// wrappers use; each Shell below is one shared shell of some session on it.
class Machine {
 public:
  Machine() {
    for (const auto* dir : {"fakes", "tools", "ctl", "work", "home"}) {
      fs::create_directories(root_ / dir);
    }
    runtime_ = runtime_dir_in(root_.path());
    for (const char* tool :
         {"date", "stat",  "ps",  "tr",    "head",  "find",    "sort",   "grep",
          "sed",  "mkdir", "rm",  "rmdir", "sleep", "sqlite3", "mktemp", "infocmp",
          "tic",  "stty",  "cat", "touch", "env",   "mv",      "dd"}) {
      if (auto found = velto_core::find_in_path(tool, system_path())) {
        fs::create_symlink(*found, root_ / "tools" / tool);
      }
    }
    const std::string claude_dir =
        "  d=\"$HOME/.claude/projects/$(printf '%s' \"$PWD\" | tr '/._' '---')\"\n"
        "  mkdir -p \"$d\" && : >\"$d/$id.jsonl\"\n";
    const std::string codex_dir =
        "  d=\"$HOME/.codex/sessions/2026/12/14\" && mkdir -p \"$d\"\n"
        "  printf '{\"type\":\"meta\",\"payload\":{\"id\": "
        "\"codex-id-%s\",\"n\":1}}\\n{\"id\":\"no\"}\\n' "
        "\"$id\" >\"$d/rollout-$id.jsonl\"\n";
    const std::string opencode_row =
        "  sqlite3 \"$HOME/.local/share/opencode/opencode.db\" \\\n"
        "    \"INSERT INTO session VALUES ('$id', 2000)\"\n";
    fake("claude", fake_agent(claude_dir));
    fake("codex", fake_agent(codex_dir));
    fake("opencode", fake_agent(opencode_row));
    const fs::path db = root_ / "home" / ".local" / "share" / "opencode" / "opencode.db";
    fs::create_directories(db.parent_path());
    const auto made =
        velto_core::run_process({.argv = {real_tool("sqlite3"), db.string(),
                                          "CREATE TABLE session (id TEXT, time_created INTEGER);"
                                          "INSERT INTO session VALUES ('ses_old', 1000);"},
                                 .timeout = 30s});
    EXPECT_TRUE(made.success()) << made.err;
  }

  void fake(const std::string& name, const std::string& text) {
    testing::write_file(root_ / "fakes" / name, text, 0755);
  }
  void remove_fake(const std::string& name) { fs::remove(root_ / "fakes" / name); }
  // Tells the fake agent of shell `shell` to make `session` / to exit.
  void make_session(int shell, const std::string& session) const {
    testing::write_file(root_ / "ctl" / ("session-" + std::to_string(shell)), session);
  }
  void end_agent(int shell) const {
    testing::write_file(root_ / "ctl" / ("exit-" + std::to_string(shell)), "");
  }
  std::string args_of(int shell) const {
    return testing::read_all(root_ / "ctl" / ("args-" + std::to_string(shell)));
  }

  const fs::path& root() const { return root_.path(); }
  const fs::path& runtime() const { return runtime_; }
  fs::path lock(const std::string& agent) const {
    return runtime_ / ("velto-launch-lock-" + agent);
  }
  std::string lock_log() const { return testing::read_all(runtime_ / "velto-lock.log"); }

 private:
  TempDir root_;
  fs::path runtime_;
};

// One shared shell: its hooks bin directory with the wrappers and the environment its session
// gives it, sidecars going to its session's own directory.
class Shell {
 public:
  Shell(const Machine& machine, std::string shell, int id, const fs::path& sidecars)
      : machine_(machine), shell_(real_tool(shell)), id_(id) {
    bin_ = machine.root() / ("velto-hooks-1-" + std::to_string(id)) / "bin";
    fs::create_directories(bin_);
    write_scripts(bin_, agent_wrappers({.runtime_dir = machine.runtime().string()}));
    env_ = {"HOME=" + (machine.root() / "home").string(),
            "CTL=" + (machine.root() / "ctl").string(),
            "PATH=" + bin_.string() + ":" + (machine.root() / "fakes").string() + ":" +
                (machine.root() / "tools").string(),
            "VELTO_SHELL_ID=" + std::to_string(id),
            "VELTO_RUNTIME_DIR=" + machine.runtime().string(),
            std::string(sidecar_dir_env) + "=" + sidecars.string(),
            "VELTO_OSC_AUTH=" + std::string(token),
            "TERM=xterm"};
  }

  void set(const std::string& name, const std::string& value) {
    velto_core::env_set(env_, name, value);
  }

  // Starts `agent` as a job of its own (standard error joined to standard output).
  std::unique_ptr<SpawnedProcess> launch(const std::string& agent,
                                         const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv{
        real_tool("setsid"),    real_tool("sh"), "-c", "exec 2>&1; exec \"$@\"", "sh", shell_,
        (bin_ / agent).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<SpawnedProcess>(argv, env_, machine_.root() / "work");
  }

  // Runs `agent` to its end.
  velto_core::ProcessResult run(const std::string& agent) const {
    return velto_core::run_process({.argv = {shell_, (bin_ / agent).string()},
                                    .env = env_,
                                    .cwd = (machine_.root() / "work").string(),
                                    .timeout = patience});
  }

  const std::vector<std::string>& env() const { return env_; }
  const fs::path& bin() const { return bin_; }

 private:
  const Machine& machine_;
  std::string shell_;
  int id_;
  fs::path bin_;
  std::vector<std::string> env_;
};

// Kills a launch's whole process group when the test ends, whatever happened.
struct GroupKiller {
  pid_t group;
  ~GroupKiller() { ::kill(-group, SIGKILL); }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AgentWrappers : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Shells, AgentWrappers, ::testing::Values("dash", "bash"));

TEST_P(AgentWrappers, OneLaunchAnnouncesBindsPassesTheStatusAndFreesTheLock) {
  for (const Agent& agent : agents) {
    SCOPED_TRACE(agent.name);
    Machine machine;
    const fs::path sidecars = sidecar_dir_in(machine.root(), 4242);
    Shell shell(machine, GetParam(), 3, sidecars);
    auto run = shell.launch(agent.name, {"--model", "two words", "it's"});
    const GroupKiller killer{run->pid()};
    const std::string inst = std::to_string(run->pid());
    const std::string names = "shell=3;agent=" + agent.name + ";inst=" + inst;

    const fs::path start = sidecars / ("velto-start-3-" + agent.name + "-" + inst);
    // The file appears before the wrapper's printf has filled it.
    ASSERT_TRUE(eventually([&] { return testing::read_all(start) == "start\n"; })) << run->out();
    EXPECT_EQ(testing::mode_of(start), 0600u);
    EXPECT_TRUE(run->wait_for_output(agent_event("event=start;" + names), patience)) << run->out();
    EXPECT_EQ(testing::read_all(machine.lock(agent.name) / "pid"), inst + "\n");
    ASSERT_TRUE(eventually([&] { return !machine.args_of(3).empty(); }));
    EXPECT_EQ(machine.args_of(3), "--model\ntwo words\nit's\n");

    machine.make_session(3, agent.session);
    const fs::path bind = sidecars / ("velto-bind-3-" + agent.name + "-" + inst);
    ASSERT_TRUE(eventually([&] { return fs::exists(bind); })) << machine.lock_log();
    EXPECT_TRUE(eventually([&] { return testing::read_all(bind) == agent.bound + "\n"; }));
    EXPECT_EQ(testing::mode_of(bind), 0600u);
    fs::remove(bind);  // the tracker took it
    EXPECT_TRUE(eventually([&] { return !fs::exists(machine.lock(agent.name)); }));
    EXPECT_TRUE(eventually([&] {
      return machine.lock_log().find("poller(" + agent.tag + ") RELEASED") != std::string::npos;
    })) << machine.lock_log();

    machine.end_agent(3);
    EXPECT_EQ(run->wait(patience), 7);
    const std::string session_event = agent_event("event=session;id=" + agent.bound + ";" + names);
    EXPECT_EQ(run->out().find(session_event) != std::string::npos, agent.session_event);
    EXPECT_TRUE(run->out().ends_with(agent_event("event=stop;" + names))) << run->out();
    EXPECT_EQ(testing::mode_of(machine.runtime() / "velto-lock.log"), 0600u);
    // Only the log stays behind in the runtime directory.
    EXPECT_EQ(names_in(machine.runtime()), std::vector<std::string>{"velto-lock.log"});
  }
}

TEST_P(AgentWrappers, TwoSessionsAtOnceEachSeeOnlyTheirOwnSidecars) {
  Machine machine;
  // Two program runs on one machine, each with a shell of id 1.
  const fs::path mine = sidecar_dir_in(machine.root(), 100);
  const fs::path theirs = sidecar_dir_in(machine.root(), 200);
  Shell my_shell(machine, GetParam(), 1, mine);
  Shell their_shell(machine, GetParam(), 1, theirs);
  auto a = my_shell.launch("claude");
  const GroupKiller kill_a{a->pid()};
  auto b = their_shell.launch("codex");
  const GroupKiller kill_b{b->pid()};
  const std::string inst_a = std::to_string(a->pid());
  const std::string inst_b = std::to_string(b->pid());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(mine / ("velto-start-1-claude-" + inst_a)) &&
           fs::exists(theirs / ("velto-start-1-codex-" + inst_b));
  })) << a->out()
      << b->out();
  machine.make_session(1, "s");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(mine / ("velto-bind-1-claude-" + inst_a)) &&
           fs::exists(theirs / ("velto-bind-1-codex-" + inst_b));
  })) << machine.lock_log();
  EXPECT_EQ(names_in(mine), (std::vector<std::string>{"velto-bind-1-claude-" + inst_a,
                                                      "velto-start-1-claude-" + inst_a}));
  EXPECT_EQ(names_in(theirs), (std::vector<std::string>{"velto-bind-1-codex-" + inst_b,
                                                        "velto-start-1-codex-" + inst_b}));
  for (const auto& entry : fs::directory_iterator(machine.runtime())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("velto-start-") || name.starts_with("velto-bind-")) << name;
  }
  fs::remove(mine / ("velto-bind-1-claude-" + inst_a));
  fs::remove(theirs / ("velto-bind-1-codex-" + inst_b));
  machine.end_agent(1);
  EXPECT_EQ(a->wait(patience), 7);
  EXPECT_EQ(b->wait(patience), 7);
}

TEST_P(AgentWrappers, InsideTmuxSequencesPassThroughAndTheAgentKeepsTheMainScreen) {
  Machine machine;
  machine.fake("tmux", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$CTL/tmux-calls\"\n");
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell shell(machine, GetParam(), 5, sidecars);
  shell.set("TMUX", "/tmp/tmux-0/default,1,0");
  machine.end_agent(5);
  const auto result = shell.run("opencode");
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_EQ(testing::read_all(machine.root() / "ctl" / "tmux-calls"),
            "set-option -p allow-passthrough on\n");
  EXPECT_NE(result.out.find("\033Ptmux;\033\033]velto;auth=" + std::string(token) +
                            ";event=start;shell=5;agent=opencode;inst="),
            std::string::npos);
  EXPECT_NE(result.out.find("\033Ptmux;\033\033]velto;auth=" + std::string(token) +
                            ";event=stop;shell=5;agent=opencode;inst="),
            std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\a\033\\")) << result.out;

  // The agent saw a terminal description without the alternate screen, gone afterwards.
  if (!velto_core::find_in_path("infocmp", system_path())) GTEST_SKIP() << "no infocmp";
  const fs::path terminfo = testing::read_all(machine.root() / "ctl" / "terminfo-5");
  EXPECT_FALSE(terminfo.empty());
  EXPECT_FALSE(fs::exists(terminfo));
  EXPECT_EQ(testing::read_all(machine.root() / "ctl" / "screen-5"), "0\n");
}

TEST_P(AgentWrappers, WithoutATemporaryDirectoryTheTerminalDescriptionIsLeftAlone) {
  Machine machine;
  machine.fake("mktemp", "#!/bin/sh\nexit 1\n");
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell shell(machine, GetParam(), 6, sidecars);
  machine.end_agent(6);
  const auto result = shell.run("claude");
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_EQ(testing::read_all(machine.root() / "ctl" / "terminfo-6"), "");
  if (!velto_core::find_in_path("infocmp", system_path())) GTEST_SKIP() << "no infocmp";
  EXPECT_EQ(testing::read_all(machine.root() / "ctl" / "screen-6"), "2\n");
}

TEST_P(AgentWrappers, RecursionAndAMissingAgentExit127WithoutAnyFile) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell shell(machine, GetParam(), 1, sidecars);
  const std::vector<std::pair<std::string, std::string>> guards = {{"claude", "_VELTO_CLAUDE_WRAP"},
                                                                   {"codex", "_VELTO_CODEX_WRAP"},
                                                                   {"opencode", "_VELTO_OC_WRAP"}};
  for (const auto& [agent, guard] : guards) {
    SCOPED_TRACE(agent);
    Shell inner = shell;
    inner.set(guard, "1");
    const auto recursion = inner.run(agent);
    EXPECT_EQ(recursion.exit_code, 127);
    EXPECT_EQ(recursion.err, agent + ": wrapper recursion\n");

    // Another shell's hooks bin directory later on PATH is no real agent either.
    machine.remove_fake(agent);
    const fs::path decoy = machine.root() / "velto-hooks-9-9" / "bin";
    testing::write_file(decoy / agent, "#!/bin/sh\necho decoy\n", 0755);
    Shell missing = shell;
    missing.set("PATH", shell.bin().string() + "::" + decoy.string() + ":" +
                            (machine.root() / "tools").string() + ":");
    const auto result = missing.run(agent);
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, agent + ": command not found\n");
  }
  EXPECT_TRUE(names_in(machine.runtime()).empty());
  EXPECT_TRUE(fs::is_empty(sidecars));
}

TEST_P(AgentWrappers, ASecondLaunchWaitsAndRunsOnceTheFirstBinds) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell first(machine, GetParam(), 1, sidecars);
  Shell second(machine, GetParam(), 2, sidecars);
  auto a = first.launch("claude");
  const GroupKiller kill_a{a->pid()};
  const fs::path start_a = sidecars / ("velto-start-1-claude-" + std::to_string(a->pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(start_a); })) << a->out();

  auto b = second.launch("claude");
  const GroupKiller kill_b{b->pid()};
  ASSERT_TRUE(b->wait_for_output(
      "\033[s\n  \033[33m⏳ Another Claude session is waiting for its first message.\033[0m\n"
      "  \033[33m   Type in that session first, or Ctrl+C to cancel it.\033[0m\n\n",
      patience))
      << b->out();
  const fs::path start_b = sidecars / ("velto-start-2-claude-" + std::to_string(b->pid()));
  EXPECT_FALSE(fs::exists(start_b));

  machine.make_session(1, "first");
  const fs::path bind_a = sidecars / ("velto-bind-1-claude-" + std::to_string(a->pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(bind_a); }));
  fs::remove(bind_a);
  ASSERT_TRUE(eventually([&] { return fs::exists(start_b); })) << machine.lock_log();
  EXPECT_TRUE(b->wait_for_output("\033[u\033[J", patience));
  EXPECT_EQ(testing::read_all(machine.lock("claude") / "pid"), std::to_string(b->pid()) + "\n");

  machine.end_agent(1);
  machine.end_agent(2);
  EXPECT_EQ(a->wait(patience), 7);
  EXPECT_EQ(b->wait(patience), 7);
  EXPECT_FALSE(fs::exists(machine.lock("claude")));
}

TEST_P(AgentWrappers, CtrlCInTheWaitingShellCancelsTheIdleLaunch) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell first(machine, GetParam(), 1, sidecars);
  Shell second(machine, GetParam(), 2, sidecars);
  auto a = first.launch("codex");
  const GroupKiller kill_a{a->pid()};
  ASSERT_TRUE(eventually([&] { return !machine.args_of(1).empty(); })) << a->out();
  auto b = second.launch("codex");
  const GroupKiller kill_b{b->pid()};
  ASSERT_TRUE(b->wait_for_output("Another Codex session is waiting", patience)) << b->out();

  b->send_signal(SIGINT);
  EXPECT_TRUE(b->wait_for_output("  \033[32m✓ Cancelled idle session. Launching here.\033[0m\n\n",
                                 patience))
      << b->out();
  // The idle agent got the interrupt; its wrapper passes that on.
  EXPECT_EQ(a->wait(patience), 130);
  const fs::path start_b = sidecars / ("velto-start-2-codex-" + std::to_string(b->pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(start_b); })) << machine.lock_log();
  EXPECT_NE(machine.lock_log().find("cancel: killing pgid=" + std::to_string(a->pid())),
            std::string::npos);
  machine.end_agent(2);
  EXPECT_EQ(b->wait(patience), 7);
}

// A shell whose temporary directory cannot be written (a missing TMPDIR, a confined shell
// without /tmp) still records the lock's owner; where no file can be made at all the launch
// gives the lock back. Either way the agent runs and no lock stays to hold up later launches.
TEST_P(AgentWrappers, ALaunchThatCannotMakeATemporaryFileLeavesNoLockBehind) {
  struct Case {
    const char* name;
    bool missing_tmpdir;  // TMPDIR names a directory that does not exist
    bool no_mktemp;       // mktemp fails wherever it is asked
    bool holds_lock;      // the lock names this launch while its agent runs
  };
  const Case cases[] = {
      {"missing TMPDIR", true, false, true},
      {"no temporary file anywhere", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    if (c.no_mktemp) machine.fake("mktemp", "#!/bin/sh\nexit 1\n");
    const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
    Shell shell(machine, GetParam(), 4, sidecars);
    if (c.missing_tmpdir) shell.set("TMPDIR", (machine.root() / "missing").string());

    auto run = shell.launch("claude");
    const GroupKiller killer{run->pid()};
    const std::string inst = std::to_string(run->pid());
    ASSERT_TRUE(eventually([&] { return !machine.args_of(4).empty(); })) << run->out();
    if (c.holds_lock) {
      EXPECT_EQ(testing::read_all(machine.lock("claude") / "pid"), inst + "\n");
    } else {
      EXPECT_FALSE(fs::exists(machine.lock("claude"))) << machine.lock_log();
    }
    machine.end_agent(4);
    EXPECT_EQ(run->wait(patience), 7) << run->out();
    EXPECT_FALSE(fs::exists(machine.lock("claude"))) << machine.lock_log();
    EXPECT_EQ(names_in(machine.runtime()), std::vector<std::string>{"velto-lock.log"});
  }
}

// A sandboxed shell shares the runtime directory and can put a link or a FIFO at any name
// there before an unconfined shell's launch writes it: nothing is written through the link
// (here to a file of the user's), nothing waits on the FIFO, and no text planted in the
// lock's files reaches the log.
TEST_P(AgentWrappers, WhatASandboxPlantsInTheRuntimeDirectoryIsNeverWrittenThrough) {
  for (const bool fifo_log : {false, true}) {
    SCOPED_TRACE(fifo_log ? "FIFO as the lock log" : "link as the lock log");
    Machine machine;
    const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
    Shell shell(machine, GetParam(), 2, sidecars);
    const fs::path victim = machine.root() / "home" / ".bashrc";
    testing::write_file(victim, "precious\n");
    const fs::path log = machine.runtime() / "velto-lock.log";
    if (fifo_log) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      fs::create_symlink(victim, log);
    }
    testing::write_file(machine.runtime() / "velto-launch-priority-claude", "1; touch PWNED #\n");
    // A lock held by someone else, so that the marker's name is known before it is written.
    testing::write_file(machine.lock("claude") / "pid", "1; touch PWNED #\n");

    auto run = shell.launch("claude");
    const GroupKiller killer{run->pid()};
    ASSERT_TRUE(run->wait_for_output("Another Claude session is waiting", patience)) << run->out();
    const fs::path marker = machine.runtime() / ("velto-ts-" + std::to_string(run->pid()));
    fs::create_symlink(victim, marker);
    fs::remove_all(machine.lock("claude"));

    const fs::path start = sidecars / ("velto-start-2-claude-" + std::to_string(run->pid()));
    ASSERT_TRUE(eventually([&] { return fs::exists(start); })) << run->out();
    ASSERT_TRUE(eventually([&] { return fs::is_regular_file(fs::symlink_status(marker)); }));
    machine.make_session(2, "c-9");
    const fs::path bind = sidecars / ("velto-bind-2-claude-" + std::to_string(run->pid()));
    ASSERT_TRUE(eventually([&] { return fs::exists(bind); })) << run->out();
    fs::remove(bind);
    machine.end_agent(2);
    EXPECT_EQ(run->wait(patience), 7) << run->out();
    EXPECT_EQ(testing::read_all(victim), "precious\n");
    EXPECT_FALSE(fs::exists(machine.root() / "work" / "PWNED"));
    EXPECT_EQ(fs::symlink_status(log).type(),
              fifo_log ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// OpenCode's database is writable from sandboxed shells; a session table that is an endless
// view must not hold the launch that reads it (nor leave a query running).
TEST_P(AgentWrappers, AnEndlessOpenCodeSessionViewDoesNotHoldTheLaunch) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell shell(machine, GetParam(), 2, sidecars);
  const fs::path db = machine.root() / "home" / ".local" / "share" / "opencode" / "opencode.db";
  fs::remove(db);
  const auto made = velto_core::run_process(
      {.argv = {real_tool("sqlite3"), db.string(),
                "CREATE VIEW session AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                "FROM c) SELECT 'ses_' || x AS id, x AS time_created FROM c;"},
       .timeout = 30s});
  ASSERT_TRUE(made.success()) << made.err;

  auto run = shell.launch("opencode");
  const GroupKiller killer{run->pid()};
  const fs::path start = sidecars / ("velto-start-2-opencode-" + std::to_string(run->pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(start); })) << run->out();
  machine.end_agent(2);
  EXPECT_EQ(run->wait(patience), 7) << run->out();
}

// A process in a group of its own that must outlive the test's launch.
struct Bystander {
  std::unique_ptr<SpawnedProcess> process;
  explicit Bystander(const std::vector<std::string>& argv)
      : process(std::make_unique<SpawnedProcess>(argv, std::vector<std::string>{})) {}
  ~Bystander() { ::kill(-process->pid(), SIGKILL); }
  bool alive() const { return ::kill(process->pid(), 0) == 0; }
};

TEST_P(AgentWrappers, CtrlCClearsAStaleOrForgedLockWithoutSignallingItsOwner) {
  struct Case {
    const char* name;
    bool wrapper_like;    // the owner looks like one of our wrappers
    int age_seconds;      // of the lock directory
    const char* message;  // printed by the cancel
  };
  const Case cases[] = {
      {"stale lock of a wrapper", true, 301, "  \033[32m✓ Stale lock cleared.\033[0m\n\n"},
      {"fresh lock naming another program", false, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
    Shell shell(machine, GetParam(), 2, sidecars);
    const std::string look = (machine.root() / "velto-hooks-1-9" / "bin" / "claude").string();
    const Bystander owner(
        c.wrapper_like ? std::vector<std::string>{real_tool("setsid"), real_tool("sh"), "-c",
                                                  real_tool("sleep") + " 600; :", look}
                       : std::vector<std::string>{real_tool("setsid"), real_tool("sleep"), "600"});
    const fs::path lock = machine.lock("claude");
    testing::write_file(lock / "pid", std::to_string(owner.process->pid()) + "\n");
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(c.age_seconds);
    fs::last_write_time(lock, when);

    auto b = shell.launch("claude");
    const GroupKiller kill_b{b->pid()};
    ASSERT_TRUE(b->wait_for_output("Another Claude session is waiting", patience)) << b->out();
    b->send_signal(SIGINT);
    const fs::path start = sidecars / ("velto-start-2-claude-" + std::to_string(b->pid()));
    ASSERT_TRUE(eventually([&] { return fs::exists(start); })) << machine.lock_log();
    if (c.message) {
      EXPECT_TRUE(b->wait_for_output(c.message, patience)) << b->out();
    }
    machine.end_agent(2);
    EXPECT_EQ(b->wait(patience), 7);
    EXPECT_EQ(b->out().find("Cancelled idle session"), std::string::npos);
    EXPECT_TRUE(owner.alive());
    EXPECT_EQ(machine.lock_log().find("cancel: killing"), std::string::npos);
  }
}

// A sandboxed shell can put a link to a directory of the user's at a name a launch writes, for
// every process id if need be: the launch's file replaces the link and never lands in that
// directory (there it would overwrite a file of the same name).
TEST_P(AgentWrappers, ALinkToADirectoryWhereALaunchWritesIsReplacedNotEntered) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.runtime(), 1);
  Shell shell(machine, GetParam(), 2, sidecars);
  // A lock held by someone else, so that the launch's names are known before it writes them.
  testing::write_file(machine.lock("claude") / "pid", "1\n");
  auto run = shell.launch("claude");
  const GroupKiller killer{run->pid()};
  ASSERT_TRUE(run->wait_for_output("Another Claude session is waiting", patience)) << run->out();
  const std::string inst = std::to_string(run->pid());

  struct Planted {
    fs::path name;
    std::string written;  // what the launch puts there
    bool after_session;   // written once the agent has made its session
  };
  const Planted planted[] = {
      {machine.runtime() / ("velto-ts-" + inst), "", false},
      {sidecars / ("velto-start-2-claude-" + inst), "start\n", false},
      {sidecars / ("velto-bind-2-claude-" + inst), "c-9\n", true},
  };
  std::vector<fs::path> outside;
  for (const Planted& p : planted) {
    outside.push_back(machine.root() / "home" / ("dir-" + p.name.filename().string()));
    testing::write_file(outside.back() / "file", "precious\n");
    fs::create_directory_symlink(outside.back(), p.name);
  }
  fs::remove_all(machine.lock("claude"));

  const auto written = [&](const Planted& p) {
    return eventually([&] {
      return fs::is_regular_file(fs::symlink_status(p.name)) &&
             testing::read_all(p.name) == p.written;
    });
  };
  for (const bool after_session : {false, true}) {
    if (after_session) machine.make_session(2, "c-9");
    for (const Planted& p : planted) {
      if (p.after_session == after_session) {
        EXPECT_TRUE(written(p)) << p.name << "\n" << machine.lock_log();
      }
    }
  }
  fs::remove(planted[2].name);  // the tracker took the bind file
  machine.end_agent(2);
  EXPECT_EQ(run->wait(patience), 7) << run->out();
  for (const fs::path& dir : outside) {
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"}) << dir;
    EXPECT_EQ(testing::read_all(dir / "file"), "precious\n") << dir;
  }
}

// Whatever a sandboxed shell puts at the lock's name, Ctrl-C in a waiting shell frees it and
// launches there, and reaches nothing beyond it: a link to a directory of the user's loses
// no file of that directory.
TEST_P(AgentWrappers, CtrlCFreesWhateverStandsAtTheLocksName) {
  enum class Planted { link_to_directory, directory_with_more, plain_file };
  const std::pair<const char*, Planted> cases[] = {
      {"link to a directory holding a pid file", Planted::link_to_directory},
      {"directory holding more than its pid file", Planted::directory_with_more},
      {"plain file", Planted::plain_file},
  };
  for (const auto& [name, planted] : cases) {
    SCOPED_TRACE(name);
    Machine machine;
    const fs::path sidecars = sidecar_dir_in(machine.runtime(), 1);
    Shell shell(machine, GetParam(), 2, sidecars);
    const fs::path lock = machine.lock("claude");
    const fs::path outside = machine.root() / "home" / "victim";
    testing::write_file(outside / "pid", "1\n");
    switch (planted) {
      case Planted::link_to_directory:
        fs::create_directory_symlink(outside, lock);
        break;
      case Planted::directory_with_more:
        testing::write_file(lock / "pid", "1\n");
        testing::write_file(lock / "more", "");
        break;
      case Planted::plain_file:
        testing::write_file(lock, "1\n");
        break;
    }

    auto run = shell.launch("claude");
    const GroupKiller killer{run->pid()};
    ASSERT_TRUE(run->wait_for_output("Another Claude session is waiting", patience)) << run->out();
    run->send_signal(SIGINT);
    const std::string inst = std::to_string(run->pid());
    const fs::path start = sidecars / ("velto-start-2-claude-" + inst);
    ASSERT_TRUE(eventually([&] { return fs::exists(start); })) << machine.lock_log();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock)));
    EXPECT_EQ(testing::read_all(lock / "pid"), inst + "\n");
    machine.end_agent(2);
    EXPECT_EQ(run->wait(patience), 7) << run->out();
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"pid"});
    EXPECT_EQ(testing::read_all(outside / "pid"), "1\n");
  }
}

// A priority file gives the shell that cancelled a launch the next turn, for 10 seconds. One
// that a sandboxed shell keeps young by rewriting it holds another launch no longer than that.
TEST_P(AgentWrappers, APriorityFileKeptYoungHoldsALaunchOnlyForOneTurn) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.runtime(), 1);
  Shell shell(machine, GetParam(), 2, sidecars);
  const fs::path priority = machine.runtime() / "velto-launch-priority-claude";
  testing::write_file(priority, "1\n");
  // Touched, not rewritten: a file read while it is being rewritten names nobody.
  const Bystander toucher(
      {real_tool("setsid"), real_tool("sh"), "-c",
       "while " + real_tool("touch") + " \"$0\"; do " + real_tool("sleep") + " 1; done",
       priority.string()});

  auto run = shell.launch("claude");
  const GroupKiller killer{run->pid()};
  const fs::path start = sidecars / ("velto-start-2-claude-" + std::to_string(run->pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(start); })) << machine.lock_log();
  EXPECT_NE(machine.lock_log().find("mkdir: YIELDING to priority"), std::string::npos);
  EXPECT_NE(machine.lock_log().find("mkdir: claiming"), std::string::npos);
  machine.end_agent(2);
  EXPECT_EQ(run->wait(patience), 7) << run->out();
}

// Process id 1 written into the lock is refused. Run in a process-id namespace of its own,
// where a wrapper that did signal it could reach nothing beyond the test.
TEST(AgentWrapperLock, AForgedPidOneIsNeverSignalled) {
  Machine machine;
  const fs::path sidecars = sidecar_dir_in(machine.root(), 1);
  Shell shell(machine, "dash", 2, sidecars);
  const auto probe = velto_core::run_process(
      {.argv = {real_tool("unshare"), "-Urpf", "--mount-proc", "true"}, .timeout = 30s});
  if (!probe.success()) GTEST_SKIP() << "no process-id namespace here: " << probe.err;
  const auto env_probe = velto_core::run_process(
      {.argv = {real_tool("env"), "--default-signal=INT", "true"}, .timeout = 30s});
  if (!env_probe.success()) GTEST_SKIP() << "env cannot reset a signal here";

  testing::write_file(machine.lock("claude") / "pid", "1\n");
  machine.end_agent(2);
  // Inside the namespace: start the wrapper (with Ctrl-C back to its default, which a
  // background job of sh has ignored), press Ctrl-C once it waits, pass on its status.
  const std::string out = util::shell_quote((machine.root() / "out").string());
  const std::string driver = "env --default-signal=INT \"$@\" >" + out + " 2>&1 & w=$!\n" +
                             "i=0; until grep -q 'is waiting' " + out +
                             " || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                             "kill -INT $w; wait $w; s=$?\n"
                             "echo still-here; exit $s\n";
  const auto result = velto_core::run_process(
      {.argv = {real_tool("unshare"), "-Urpf", "--mount-proc", real_tool("sh"), "-c", driver, "sh",
                real_tool("dash"), (shell.bin() / "claude").string()},
       .env = shell.env(),
       .cwd = (machine.root() / "work").string(),
       .timeout = 2 * patience});
  const std::string wrapper_out = testing::read_all(machine.root() / "out");
  EXPECT_EQ(result.exit_code, 7) << result.err << wrapper_out;
  EXPECT_EQ(result.out, "still-here\n");
  EXPECT_NE(machine.lock_log().find("cancel: refused pid=1"), std::string::npos);
  EXPECT_EQ(machine.lock_log().find("cancel: killing"), std::string::npos);
  EXPECT_EQ(wrapper_out.find("Cancelled idle session"), std::string::npos);
}

}  // namespace
}  // namespace velto::shell

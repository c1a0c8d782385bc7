// Real shells in real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/unix.hpp"
#include "util/error.hpp"

namespace velto::terminal {
namespace {

using velto::testing::TempDir;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A guard against a hung shell, not a timing assertion.
constexpr auto patience = 30s;

// Polls until `done` holds; false when it never did.
template <class F>
bool eventually(F done) {
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// Gone from /proc: exited and reaped (a zombie keeps its entry).
bool process_gone(pid_t pid) {
  return eventually([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
}

class TerminalTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir home;

  Terminal spawn(std::string_view shell, ShellLaunch launch = {}) {
    launch.settings.shell = shell;
    // Shells read their start-up files from here, never from the real home.
    launch.session_env.emplace_back("HOME", home.path().string());
    return Terminal::spawn(io.get_executor(), std::move(launch));
  }

  // Runs a coroutine on the test's io_context until it finishes.
  template <class Body>
  void run(Body body) {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [body, finished]() -> asio::awaitable<void> {
          co_await body();
          *finished = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run_for(patience);
    ASSERT_TRUE(*finished) << "the shell did not answer in time";
  }

  void type(Terminal& terminal, std::string text) {
    run([&terminal, text]() -> asio::awaitable<void> {
      co_await terminal.write_all(asio::buffer(text));
    });
  }

  // Output until `marker` shows (or, without one, until the output ends).
  std::string read_until(Terminal& terminal, std::optional<std::string> marker = std::nullopt) {
    auto output = std::make_shared<std::string>();
    run([&terminal, marker, output]() -> asio::awaitable<void> {
      std::array<char, 4096> buffer;
      while (std::size_t n = co_await terminal.read(asio::buffer(buffer))) {
        output->append(buffer.data(), n);
        if (marker && output->find(*marker) != std::string::npos) co_return;
      }
      if (marker) ADD_FAILURE() << "output ended before " << *marker;
    });
    return *output;
  }

  std::string read_to_end(Terminal& terminal) { return read_until(terminal); }

  static std::optional<int> wait_exit(Terminal& terminal) {
    eventually([&] { return terminal.try_wait().has_value(); });
    return terminal.try_wait();
  }
};

// Markers are printed in two halves, so the terminal's echo of the command never matches.
std::string print(std::string_view first, std::string_view second) {
  return "printf '%s%s\\n' " + std::string(first) + " " + std::string(second);
}

class ShellTest : public TerminalTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShellTest, OutputEndsAtExitAndDropReapsTheShell) {
  pid_t pid;
  {
    Terminal terminal = spawn(GetParam());
    pid = terminal.pid();
    type(terminal, print("out", "put") + "; exit\n");
    EXPECT_NE(read_to_end(terminal).find("output"), std::string::npos);
    // Dropped without waiting: the drop's own reaper must collect the exited shell.
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST_P(ShellTest, ExitStatusIsReported) {
  Terminal terminal = spawn(GetParam());
  type(terminal, "exit 3\n");
  read_to_end(terminal);
  auto status = wait_exit(terminal);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

INSTANTIATE_TEST_SUITE_P(RealShells, ShellTest, ::testing::Values("/bin/sh", "bash"));

std::map<std::string, std::string> parse_env(const std::string& output) {
  std::map<std::string, std::string> env;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = line.substr(0, eq);
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      continue;
    }
    env.emplace(name, line.substr(eq + 1));
  }
  return env;
}

TEST_F(TerminalTest, ShellEnvironment) {
  std::deque<velto::testing::ScopedEnv> inherited;  // put back when the test ends
  for (std::string_view name : removed_shell_variables) {
    inherited.emplace_back(std::string(name), "leaked");
  }
  inherited.emplace_back("VELTO_SESSION_AUTH_SECRET_HEX", "stale");
  inherited.emplace_back("TERM_PROGRAM", "iTerm.app");
  TempDir hooks;
  ShellLaunch config;
  config.hooks_dir = hooks.path().string();
  config.shell_id = 5;
  config.osc_auth = "feedc0de";
  config.history_scope = "scope-1";
  config.session_env = {{"VELTO_ORIGIN", "https://origin.test"},
                        {"VELTO_SESSION", "session-1"},
                        {"VELTO_SESSION_AUTH_SECRET_HEX", std::nullopt}};

  Terminal terminal = spawn("/bin/sh", config);
  type(terminal, "env; exit\n");
  auto env = parse_env(read_to_end(terminal));

  for (std::string_view name : removed_shell_variables) {
    EXPECT_EQ(env.count(std::string(name)), 0u) << name;
  }
  EXPECT_EQ(env.count("VELTO_SESSION_AUTH_SECRET_HEX"), 0u);
  const std::string dir = hooks.path().string();
  const std::map<std::string, std::string> expected{
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "iTerm.app"},
      {"VELTO_SHELL_ID", "5"},
      {"VELTO_HOOKS_DIR", dir},
      {"VELTO_OSC_AUTH", "feedc0de"},
      {"VELTO_HISTORY_SCOPE", "scope-1"},
      {"ZDOTDIR", dir},
      {"BASH_ENV", dir + "/bash_env.sh"},
      {"ENV", dir + "/bash_env.sh"},
      {"VELTO_ORIGIN", "https://origin.test"},
      {"VELTO_SESSION", "session-1"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
  EXPECT_EQ(env["PATH"].rfind(dir + "/bin:", 0), 0u) << env["PATH"];
}

TEST_F(TerminalTest, BashReadsTheHooksRcfile) {
  TempDir hooks;
  std::ofstream(hooks.path() / ".bashrc") << "printf '%s\\n' \"rcfile-$VELTO_SHELL_ID\"\n";
  ShellLaunch config;
  config.hooks_dir = hooks.path().string();
  config.shell_id = 9;
  Terminal terminal = spawn("bash", config);
  type(terminal, "exit\n");
  EXPECT_NE(read_to_end(terminal).find("rcfile-9"), std::string::npos);
}

TEST_F(TerminalTest, MissingShellProgramReportsItself) {
  for (const char* shell : {"/nonexistent/velto-shell", "velto-no-such-shell"}) {
    SCOPED_TRACE(shell);
    Terminal terminal = spawn(shell);
    std::string output = read_to_end(terminal);
    EXPECT_NE(output.find("velto: child process failed: ENOENT: No such file or directory"),
              std::string::npos)
        << output;
    auto status = wait_exit(terminal);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  }
}

TEST_F(TerminalTest, ResizeReachesTheShell) {
  Terminal terminal = spawn("/bin/sh");
  type(terminal, "stty size; " + print("size", "-shown") + "\n");
  EXPECT_NE(read_until(terminal, "size-shown").find("24 80"), std::string::npos);

  terminal.resize(40, 120);
  type(terminal, "stty size; " + print("resized", "-once") + "\n");
  EXPECT_NE(read_until(terminal, "resized-once").find("40 120"), std::string::npos);

  // Out of range sizes clamp instead of wrapping: 0 to 1, past 16 bits to 65535.
  struct Case {
    std::uint32_t rows;
    std::uint32_t cols;
    const char* shown;
  } cases[] = {
      {0, 0, "1 1"},
      {70000, 70000, "65535 65535"},
      {0x10000, 30, "65535 30"},
      {0, 70000, "1 65535"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    terminal.resize(c.rows, c.cols);
    const std::string mark = std::to_string(i);
    type(terminal, "stty size; " + print("clamped", mark) + "\n");
    EXPECT_NE(read_until(terminal, "clamped" + mark).find(c.shown), std::string::npos)
        << c.rows << "x" << c.cols;
  }
}

TEST_F(TerminalTest, DropEndsAShellThatIgnoresTermAndHup) {
  pid_t pid;
  {
    Terminal terminal = spawn("/bin/sh");
    pid = terminal.pid();
    type(terminal, "trap '' TERM HUP; " + print("trap", "-set") + "\n");
    read_until(terminal, "trap-set");
  }
  EXPECT_TRUE(process_gone(pid));
}

// A parent that ignores SIGCHLD hands that on: the system reaps the shell, and its ending must
// still finish (end_all_shells would otherwise wait its whole limit).
TEST_F(TerminalTest, AnEndingFinishesWhenTheSystemReapedTheShell) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  {
    Terminal terminal = spawn("/bin/sh");
    type(terminal, "exit\n");
    read_to_end(terminal);
  }
  // The ending takes about its hang-up grace; one that never finished would take the whole
  // limit, which is far longer than what a loaded machine adds.
  const auto limit = 4 * patience;
  const auto start = std::chrono::steady_clock::now();
  velto::terminal::end_all_shells(limit);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_LT(waited, limit / 2);
}

// The jobs a shell started end with it, as when a terminal goes away, even those that ignore
// the hang-up or are stopped.
TEST_F(TerminalTest, DropEndsTheJobsTheShellStarted) {
  struct Case {
    const char* name;
    std::string job;  // leaves the job's pid in $!
  };
  const Case cases[] = {
      {"background job", "sleep 1000 &"},
      {"job that ignores the hang-up", "sh -c \"trap '' HUP; exec sleep 1000\" &"},
      {"stopped job", "sleep 1000 & kill -STOP $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t job = -1;
    {
      Terminal terminal = spawn("/bin/sh");
      type(terminal, c.job + "\nprintf 'job:%s:%s\\n' $! ready\n");
      const std::string out = read_until(terminal, ":ready");
      const auto at = out.rfind("job:");
      ASSERT_NE(at, std::string::npos) << out;
      job = std::stoi(out.substr(at + 4));
      ASSERT_GT(job, 1);
    }
    EXPECT_TRUE(eventually([job] { return velto::testing::process_ended(job); }))
        << "job " << job << " outlived its shell";
  }
}

TEST_F(TerminalTest, StartsInTheGivenDirectoryOrStartsAnyway) {
  TempDir cwd;
  struct Case {
    std::optional<std::string> cwd;
    std::string expected;
  } cases[] = {
      {cwd.path().string(), fs::canonical(cwd.path()).string()},
      {"/nonexistent/velto-dir", fs::current_path().string()},
  };
  for (const auto& c : cases) {
    ShellLaunch config;
    config.cwd = c.cwd;
    Terminal terminal = spawn("/bin/sh", config);
    type(terminal, "pwd -P; exit\n");
    EXPECT_NE(read_to_end(terminal).find(c.expected + "\r\n"), std::string::npos);
  }
}

TEST_F(TerminalTest, ShellHoldsOnlyItsTerminal) {
  // Descriptors of the parent without close-on-exec, as a careless library would leave them.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  Terminal terminal = spawn("/bin/sh");
  // ls lists the shell's descriptors, not its own.
  type(terminal, "ls -l /proc/$$/fd/; exit\n");
  std::string output = read_to_end(terminal);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);

  std::set<std::string> fds;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string fd =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (!target.empty() && target.back() == '\r') target.pop_back();
    fds.insert(fd);
    // The terminal itself, or the shell's own handle on its controlling terminal.
    EXPECT_TRUE(target.starts_with("/dev/pts/") || target == "/dev/tty")
        << "descriptor " << fd << " -> " << target;
  }
  for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(fds.count(standard), 1u) << output;
}

TEST_F(TerminalTest, ShellStartsWithDefaultSignals) {
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous);
  auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);

  Terminal terminal = spawn("/bin/sh");
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::signal(SIGPIPE, previous_pipe);
  // grep is a child of the shell: it sees what the shell inherited.
  type(terminal, "grep -E '^Sig(Blk|Ign)' /proc/self/status; exit\n");
  std::string output = read_to_end(terminal);
  EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
  EXPECT_NE(output.find("SigIgn:\t0000000000000000"), std::string::npos) << output;
}

// Job control and Ctrl-C need it: the shell leads a session of its own, whose controlling
// terminal is the pseudo-terminal it runs on, and is that terminal's foreground group.
TEST_F(TerminalTest, ShellLeadsASessionOnItsTerminal) {
  Terminal terminal = spawn("/bin/sh");
  type(terminal, "tty; " + print("tty", "-named") + "\n");
  const std::string output = read_until(terminal, "tty-named");
  std::string tty;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // After the prompt, which shows before the output.
    if (const auto at = line.find("/dev/pts/"); at != std::string::npos) tty = line.substr(at);
  }
  ASSERT_FALSE(tty.empty()) << output;
  struct stat device {};
  ASSERT_EQ(::stat(tty.c_str(), &device), 0) << tty;

  // After the command's closing parenthesis: state ppid pgrp session tty_nr tpgid.
  std::ifstream stat_file("/proc/" + std::to_string(terminal.pid()) + "/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state;
  long long parent = 0, group = 0, session = 0, tty_nr = 0, foreground = 0;
  ASSERT_TRUE(fields >> state >> parent >> group >> session >> tty_nr >> foreground) << stat_line;
  EXPECT_EQ(session, terminal.pid());
  EXPECT_EQ(group, terminal.pid());
  EXPECT_EQ(foreground, terminal.pid());
  EXPECT_EQ(static_cast<dev_t>(tty_nr), device.st_rdev) << tty;
}

TEST_F(TerminalTest, ReadAfterTheEndKeepsReportingTheEnd) {
  Terminal terminal = spawn("/bin/sh");
  type(terminal, "exit\n");
  read_to_end(terminal);
  EXPECT_EQ(read_to_end(terminal), "");
}

}  // namespace
}  // namespace velto::terminal

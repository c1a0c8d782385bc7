// Confining forked children to a workspace with the system's file-system confinement.
#include "sandbox/apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/openpty.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/child_setup.hpp"

namespace velto::sandbox {
namespace {

namespace fs = std::filesystem;

using Outcome = velto::testing::ChildOutcome;
using velto::testing::read_all;
using velto::testing::wait_status;

// Runs `body` in a forked child whose standard output and error come back as the output.
template <class Body>
Outcome in_child(Body body) {
  // The write end is copied onto stdout and stderr with dup2, which leaves the copies open across
  // exec while both pipe ends themselves close on exec.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // _exit skips atexit handlers and the flushing of stdio buffers inherited from the test
    // process, so the child writes only what body wrote.
    _exit(body());
  }
  // The parent must drop its write end, or read_all would never see end of file after the child
  // exits.
  close(fds[1]);
  Outcome outcome;
  outcome.output = read_all(fds[0]);
  close(fds[0]);
  outcome.status = wait_status(pid);
  return outcome;
}

// Confines a child, then has /bin/sh run `script` in it.
Outcome run_confined(const PreparedSandbox& prepared, const std::string& script) {
  // Exit status 100 means confinement failed and 127 means exec failed, so neither can pass for a
  // shell result.
  return in_child([&] {
    if (apply_prepared_sandbox(prepared) != 0) return 100;
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// One line per probe: "<name>=yes" when the command succeeded, else "<name>=no".
constexpr std::string_view probe_function =
    "probe() { name=$1; shift; if (\"$@\") >/dev/null 2>&1; then echo \"$name=yes\"; "
    "else echo \"$name=no\"; fi; }\n";

class ConfinementTest : public ::testing::Test {
 protected:
  velto::testing::TempDir temp;
  // canonical resolves symlinks in the temporary path, so the workspace and probe paths given to
  // the confinement contain no links.
  fs::path root = fs::canonical(temp.path());
  fs::path ws = root / "ws";
  fs::path outside = root / "outside";
  fs::path home = root / "home";
  fs::path ro = root / "ro";
  // What the probes name: put back when the test ends.
  velto::testing::ScopedEnv home_env{"HOME", home.string()};
  velto::testing::ScopedEnv ws_env{"WS", ws.string()};
  velto::testing::ScopedEnv out_env{"OUT", outside.string()};
  velto::testing::ScopedEnv ro_env{"RO", ro.string()};

  void SetUp() override {
    // Tests skip rather than fail on systems where the confinement cannot be used at all.
    if (auto reason = platform::fs_confinement_unavailable()) {
      GTEST_SKIP() << "no file-system confinement here: " << *reason;
    }
    for (const auto& dir : {ws, outside, home, ro}) fs::create_directory(dir);
    std::ofstream(ro / "f") << "readable\n";
    std::ofstream(outside / "secret") << "secret\n";
    std::ofstream(ws / "f") << "inside\n";
  }
};

TEST_F(ConfinementTest, ReadWriteWorkspace) {
  // The arguments are the workspace, extra read-write paths, extra read-only paths and whether the
  // workspace is read-only.
  const auto prepared = prepare_sandbox(ws, {}, {ro}, false);
  ASSERT_EQ(prepared.error, std::nullopt);
  const auto outcome = run_confined(prepared, std::string(probe_function) + R"(
probe write_inside sh -c 'echo hi > "$WS/a" && cat "$WS/a"'
probe tree_inside sh -c 'mkdir "$WS/d" && touch "$WS/d/f" && mv "$WS/d/f" "$WS/g" && rm -r "$WS/d" "$WS/g"'
probe write_outside touch "$OUT/x"
probe read_outside cat "$OUT/secret"
probe write_home touch "$HOME/x"
probe read_ro cat "$RO/f"
probe create_in_ro touch "$RO/new"
probe append_to_ro sh -c 'echo x >> "$RO/f"'
probe run_tools sh -c 'ls /usr/bin && uname && /bin/sh -c true'
)");
  EXPECT_EQ(outcome.status, 0);
  // Inside the workspace, files and trees can be written. Outside and HOME can be neither read nor
  // written. The read-only extra can be read but not created in or appended to, and system tools
  // still run.
  EXPECT_EQ(outcome.output,
            "write_inside=yes\ntree_inside=yes\nwrite_outside=no\nread_outside=no\n"
            "write_home=no\nread_ro=yes\ncreate_in_ro=no\nappend_to_ro=no\nrun_tools=yes\n");
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_FALSE(fs::exists(home / "x"));
}

TEST_F(ConfinementTest, ReadOnlyWorkspace) {
  const auto prepared = prepare_sandbox(ws, {}, {}, true);
  const auto outcome = run_confined(prepared, std::string(probe_function) + R"(
probe read_inside cat "$WS/f"
probe create_inside touch "$WS/new"
probe append_inside sh -c 'echo x >> "$WS/f"'
probe mkdir_inside mkdir "$WS/d"
probe run_tools sh -c 'ls "$WS" && uname'
)");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output,
            "read_inside=yes\ncreate_inside=no\nappend_inside=no\nmkdir_inside=no\n"
            "run_tools=yes\n");
}

TEST_F(ConfinementTest, ReadWriteExtras) {
  fs::create_directory(root / "rwdir");
  std::ofstream(root / "rwfile") << "";
  const velto::testing::ScopedEnv root_env("ROOT", root.string());
  // "/gone" does not exist, yet the sandbox still works. A read-write file grants writing that
  // file only, not creating files beside it.
  const auto prepared =
      prepare_sandbox(ws, {root / "rwdir", root / "rwfile", root / "gone"}, {}, false);
  const auto outcome = run_confined(prepared, std::string(probe_function) + R"(
probe create_in_rw_dir touch "$ROOT/rwdir/new"
probe append_to_rw_file sh -c 'echo x >> "$ROOT/rwfile"'
probe create_beside_rw_file touch "$ROOT/sibling"
)");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output,
            "create_in_rw_dir=yes\nappend_to_rw_file=yes\ncreate_beside_rw_file=no\n");
}

// The real shell child on a pseudo-terminal, confined by the plan's confinement step.
Outcome run_shell_child(const PreparedSandbox& prepared) {
  int master = -1;
  int slave = -1;
  // A pseudo-terminal stands in for the terminal the shell child normally gets; its line
  // discipline turns output newlines into "\r\n".
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  terminal::ChildPlan plan;
  plan.argv = {"/bin/sh", "-c", "echo STARTED; touch \"$OUT/x\" || echo DENIED"};
  plan.env = {"PATH=/usr/bin:/bin", std::string("OUT=") + std::getenv("OUT")};
  plan.exec_candidates = {"/bin/sh"};
  // confine runs in the child before exec. prepared is captured by reference, which holds because
  // fork_child is called within this function.
  plan.confine = [&prepared] { return apply_prepared_sandbox(prepared); };
  Outcome outcome;
  const pid_t pid = terminal::fork_child(plan, slave);
  // Closing the parent's copy of the slave lets reads on master end once the child has exited.
  close(slave);
  outcome.output = read_all(master);
  close(master);
  outcome.status = wait_status(pid);
  return outcome;
}

TEST_F(ConfinementTest, ShellChildRunsConfined) {
  const auto prepared = prepare_sandbox(ws, {}, {}, false);
  const auto outcome = run_shell_child(prepared);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("STARTED"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("DENIED"), std::string::npos) << outcome.output;
  EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(ConfinementTest, FailureKeepsTheShellFromStarting) {
  const auto prepared = prepare_sandbox(ws, {}, {}, false);
  // Inside a throwaway child, so the stacked confinements never touch the test process. Status 91
  // marks an exception, so it cannot be mistaken for the shell's own status.
  const auto outcome = in_child([&] {
    // The kernel stacks at most 16 confinements; permissive ones fill the stack, so the
    // shell child's own is refused.
    for (int i = 0; i < 64; ++i) {
      // A nonzero result means this permissive confinement was refused, i.e. the stack is full.
      if (apply_sandbox("/", {}, {}, false)) break;
    }
    try {
      const Outcome shell = run_shell_child(prepared);
      std::fputs(shell.output.c_str(), stdout);
      std::fflush(stdout);
      return shell.status;
    } catch (...) {
      return 91;
    }
  });
  // The shell child exits with 1, and on the terminal it reports first the refused confinement and
  // then the failure, so the shell never runs.
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  EXPECT_EQ(outcome.output,
            "velto: sandbox apply failed: sandbox_init failed: Landlock unavailable: "
            "landlock_restrict_self: Argument list too long\r\n"
            "velto: child process failed: EPERM: Operation not permitted\r\n");
}

}  // namespace
}  // namespace velto::sandbox

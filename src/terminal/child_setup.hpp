#pragma once
// What a shell's forked child does before it becomes the shell. Everything it needs (argv, the
// complete environment, the paths execve tries, its failure texts) is computed in the parent
// before fork; the child itself only makes async-signal-safe system calls, then execve or _exit.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/shell_launch.hpp"

namespace velto::terminal {

// Variables no shell may inherit, removed in this order.
inline constexpr std::string_view removed_shell_variables[] = {
    "CLAUDECODE",
    "ZSH",
    "ZSH_THEME",
    "VIBETUNNEL_SESSION_ID",
    "VIBETUNNEL_SEA",
    "CMUX_SHELL_INTEGRATION",
    "CMUX_BUNDLE_ID",
    "CMUX_PANEL_ID",
    "CMUX_PORT",
    "CMUX_PORT_END",
    "CMUX_PORT_RANGE",
    "CMUX_WORKSPACE_ID",
    "CMUX_TAB_ID",
    "CMUX_SHELL_INTEGRATION_DIR",
    "VELTO_SERVER",
    // The account API key: any viewer can read a shell's environment.
    "VELTO_TOKEN",
};

// The program's environment ("NAME=value" entries) with the overlay applied.
std::vector<std::string> apply_overlay(std::vector<std::string> env, const EnvOverlay& overlay);

// The shell's environment, made from the environment it inherits: terminal variables, the
// removals, VELTO_SHELL_ID and VELTO_OSC_AUTH when a shell id is given, VELTO_SIDECAR_DIR when
// both a sidecar directory and a shell id are given (never inherited), and the hooks variables
// when both a hooks directory and a shell id are given.
// A value holding a NUL byte cannot be passed on; such a variable is left out.
std::vector<std::string> shell_environment(std::vector<std::string> env, const ShellLaunch& launch);

// argv of the shell: the program text alone, or with "--rcfile <hooks>/.bashrc" for bash
// when a hooks directory is given.
std::vector<std::string> shell_arguments(const ShellLaunch& launch);

// The paths execve tries, in order, the way execvp searches: the program text itself when it
// holds a '/', else each PATH entry joined with it (an empty entry is the current directory).
// `path_value` is the PATH of the shell's own environment, so the hooks' bin comes first.
std::vector<std::string> exec_candidates(std::string_view shell,
                                         const std::optional<std::string>& path_value);

// Everything the child needs, computed before fork.
struct ChildPlan {
  std::vector<std::string> argv;
  std::vector<std::string> env;              // complete, "NAME=value"
  std::vector<std::string> exec_candidates;  // tried in order
  std::optional<std::string> cwd;            // entered when possible
  // Known before fork to keep the program from starting (it is missing): the child reports it
  // instead of trying any candidate.
  int exec_error = 0;
  // Workspace confinement, run in the child after the descriptors are set up and before the
  // working directory is entered; returns 0 or an error number. Must make only
  // async-signal-safe calls and change no memory the parent uses (the child shares it until it
  // execs). Empty: the shell is unconfined.
  std::function<int()> confine;
  // Descriptors left open when the child closes the others (the paths bubblewrap binds by
  // descriptor); `confine` owns them and makes them survive the exec.
  std::vector<int> kept_fds;
};

// Throws when the plan cannot be made (a NUL byte in the shell text). With a workspace the
// plan confines the child (see sandbox/workspace.hpp): a shell that cannot be confined
// does not start, and it starts in cwd only when that is the workspace or a directory beneath
// it, else in the workspace. With bubblewrap the child execs bwrap, which runs the shell's argv,
// unless the shell program is missing: the child then reports that, as it does unconfined.
ChildPlan plan_child(const ShellLaunch& launch, std::vector<std::string> inherited_env);

// "velto: child process failed: ENOENT: No such file or directory\n"
const std::string& child_failure_message(int error_number);

// The program's run as bubblewrap's stage (sandbox/stage.hpp; called first thing in main when
// the command line is the stage's): confines the process with the rules it is given, closes
// every descriptor from 3 on and execs the shell. Returns only on failure, with the exit
// status 1, after "velto: sandbox apply failed: <error>" (when confining failed) and
// child_failure_message on standard error, as a shell child that fails does.
int run_sandbox_stage(int argc, char** argv) noexcept;

// Starts the child onto the pseudo-terminal's slave and returns its pid. The child attaches the
// terminal, closes every other descriptor but the kept ones, confines itself, enters cwd and
// execs; when any of that fails it writes child_failure_message to its standard error and exits
// with status 1. On Linux the child shares this process's memory until it execs (vfork), so
// starting a shell costs the rest of the process nothing; the calling thread waits until then.
// Throws when no child can be made.
pid_t fork_child(const ChildPlan& plan, int slave_fd);

}  // namespace velto::terminal

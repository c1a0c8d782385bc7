#pragma once
// The hooks directory of one shared shell, "velto-hooks-<pid>-<shell id>-<random>" in the
// runtime base (runtime_dir.hpp): the start-up
// files the shell is pointed at, a bin directory of wrappers first on its PATH, the rendered
// tool integration and the atuin configuration. Set up before the shell's child is forked.
//
// A sandboxed shell may write its hooks directory (and <workspace>/.velto), so the set-up and
// every later write by this process go through directory descriptors that never follow a
// link, and nothing is read back from there: what a reload needs is kept in memory here.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/hot_reload.hpp"

namespace velto::shell {

struct HooksRequest {
  std::uint32_t shell_id = 0;
  bool sandboxed = false;  // the shell runs in a workspace
  bool trusted = false;    // ... in trusted mode
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> history_scope;
  std::string server;      // the session's server, for the velto wrapper
  std::string executable;  // this program, for the velto wrapper
  // The shell's runtime directory, written into its scripts; none: the user's shared one.
  std::optional<std::filesystem::path> runtime_dir;
};

// "velto-hooks-<pid>-<shell_id>-": what a hooks directory's name starts with, random letters
// following.
std::string hooks_dir_stem(pid_t pid, std::uint32_t shell_id);

// Builds the shell's hooks directory and returns its canonical path: on the first call of the
// process the stale sweep; the directory (made with mkdir, 0700, under a fresh name) and its
// bin directory; the zoxide directory, the atuin database's folder
// (atuin enabled or not) and, for a sandboxed shell, <workspace>/.velto with the warm
// completion dump seeded into it; the wrappers and start-up files; tool detection, links to
// the managed tools' binaries, tools-init.sh, tools-gen "1", the atuin configuration and
// tools-target.json. Registers the directory for hot reloads. Blocking (detection runs helper
// commands): call it on the blocking pool. Throws velto::Error with the step that failed;
// files written before stay.
std::filesystem::path setup_hooks_with_scope(const HooksRequest& request,
                                             const tools::DetectTools& detect);

// The same under a given directory instead of runtime_base_dir() (tests).
std::filesystem::path setup_hooks_in(const std::filesystem::path& tmp, const HooksRequest& request,
                                     const tools::DetectTools& detect);

// A hooks directory this process set up, with what its shell was set up for.
struct HooksEntry {
  std::filesystem::path dir;
  tools::HooksToolTarget target;
};

// Every hooks directory set up by this process and not removed yet, oldest first.
// Thread-safe.
std::vector<HooksEntry> registered_hooks_dirs();

// Removes the hooks directory `dir` when this process set it up (anything else is left
// alone), with what its shell put there, as the sweep removes a stale one (runtime_dir.hpp:
// only what is ours, never through a link), and forgets it for hot reloads. Called once its
// shell, and what the shell started, are gone: each shell's directory would otherwise stay
// until a later run's sweep, a day on. A directory set up more than once stays until each
// set-up is removed. Failures are ignored. Blocking; thread-safe.
void remove_hooks_dir(const std::filesystem::path& dir);

// remove_hooks_dir for every hooks directory of this process still there; as the program
// ends, after its shells.
void remove_registered_hooks_dirs();

// The outcome of reloading one directory: its new generation, or the error that stopped it.
struct HooksReload {
  std::filesystem::path dir;
  std::optional<std::uint64_t> gen;
  std::string error;
};

// Hot reload of every registered hooks directory (tools::hot_reload_tools_init with the
// target recorded at set-up); it writes nowhere else. Blocking.
std::vector<HooksReload> hot_reload_registered(const tools::DetectTools& detect);

}  // namespace velto::shell

#pragma once
// The runtime directory and the stale sweep.
//
// The runtime directory holds short-lived coordination files of the wrapper scripts of every
// shell and session of one user (launch locks, the lock log, launch markers, tmux set-up
// scripts and flags; the sidecars have directories of their own, one per shell). It is per
// user, "velto-runtime-<uid>/shells" in the user's runtime base (runtime_base_dir), because a
// fixed shared name would let one local user take or block another's; when another user holds
// that name all the same, the run makes a fresh private one of its own instead. Sandboxed
// shells write it too, and may change its mode: what keeps other users out is its parent,
// "velto-runtime-<uid>", which no shell is given, and both are made private again at every use.
//
// Names of one shell or one run carry random letters, so no other user can take them first.
//
// Files of killed shells and crashed runs stay behind, so once per process, before the first
// hooks directory is written, entries of ours that are a day old or more are removed from the
// temporary directories and from the runtime directory (a run's sidecar directory only once
// that run is gone; a run that ends normally removes its own).
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace velto::shell {

// Entries at least this many seconds old are stale.
inline constexpr std::int64_t stale_after_seconds = 86400;

// Where the per-user and per-shell places of this user go (the runtime directory, hooks
// directories): $XDG_RUNTIME_DIR when it is an absolute path to a real directory (no link) of
// this user's that nobody else may write, else the system temporary directory.
std::filesystem::path runtime_base_dir();

// "<temp_dir>/velto-runtime-<uid>/shells", each of the two made with mkdir mode 0700 when
// missing and accepted only as a real directory (no link) owned by this user, its mode set back
// to 0700 (util::make_private_dir). Returns its canonical path (the plain one when that cannot
// be had). Throws velto::Error "runtime directory <path>: <cause>". Blocking file work.
std::filesystem::path runtime_dir_in(const std::filesystem::path& temp_dir);

// runtime_dir_in(runtime_base_dir()); when that fails (another user took the name, say), a
// fresh private directory of this run's, "velto-runtime-run-<pid>-<random>/shells" in the same
// place, the same for every later call of the run (its shells then coordinate among
// themselves only). Throws velto::Error when neither can be made. Blocking file work.
std::filesystem::path velto_runtime_dir();

// velto_runtime_dir(), or nothing when it cannot be made (then no shell has one either).
std::optional<std::filesystem::path> velto_runtime_dir_if_any() noexcept;

// Where files viewers upload to this run's session land: a fresh private directory
// "velto-upload-<pid>-<random>" in the system temporary directory (not the runtime base, often a
// small file system in memory), made on the first call and again at the same name when it went
// meanwhile (refused when it is then not a private directory of ours). Only this session's
// sandboxed shells may read it. Throws velto::Error "upload directory <path>: <cause>".
// Blocking file work; thread-safe.
std::filesystem::path session_upload_dir();

// Removes this run's upload directory, with what it holds, as remove_ours_at removes; as the
// session ends. Failures are ignored: what stays goes with a later run's sweep.
void remove_session_upload_dir();

// The directory of the program run `pid` for its sandboxed shells alone:
// "<temp_dir>/velto-runtime-<uid>/velto-sandbox-<pid>", made and checked as runtime_dir_in
// makes its directories. It holds the program those shells run (a copy made as the run starts,
// which a self-update of the program's file leaves alone) and their runtime directory. Throws
// velto::Error "sandbox directory <path>: <cause>". Blocking file work.
std::filesystem::path sandbox_run_dir_in(const std::filesystem::path& temp_dir, pid_t pid);

// The runtime directory of the sandboxed shells of the program run `pid`: "shells" in
// sandbox_run_dir_in, made and checked the same way. Their launch locks and other coordination
// files stay there, among the shells of that run: a sandboxed shell must not hold up or steer
// the agent launches of the user's other sessions. Throws as sandbox_run_dir_in. Blocking.
std::filesystem::path sandbox_runtime_dir_in(const std::filesystem::path& temp_dir, pid_t pid);

// Removes sandbox_run_dir_in(temp_dir, pid) with what it holds, as remove_ours_at removes;
// called as the run ends, once its shells are gone. Failures are ignored: what stays goes with
// a later run's sweep. Blocking file work.
void remove_sandbox_run_dir(const std::filesystem::path& temp_dir, pid_t pid);

// The three above for this run, in runtime_base_dir(): where the session and its shells find
// them.
std::filesystem::path run_sandbox_dir();
std::filesystem::path run_sandbox_runtime_dir();
void remove_run_sandbox_dir();

// The environment variable that names a shell's sidecar directory to the agent wrappers.
inline constexpr const char* sidecar_dir_env = "VELTO_SIDECAR_DIR";

// The directory of the program run `pid` that holds one sidecar directory per shell of that
// run, where the shell's agent wrappers leave their sidecar files (launch and bind notes) for
// that run's agent tracker alone. "<temp_dir>/velto-sidecars-<pid>", made and checked as
// runtime_dir_in makes its directory. It is not in the runtime directory: every sandboxed shell
// may write that one, and a shell must not be able to leave notes in the name of another.
// Throws velto::Error "sidecar directory <path>: <cause>". Blocking file work.
std::filesystem::path sidecar_dir_in(const std::filesystem::path& temp_dir, pid_t pid);

// This run's sidecar directory: sidecar_dir_in(platform::system_temp_dir(), getpid()), or, when
// that name is not usable (another user made it first), a fresh private
// "velto-sidecars-<pid>-<random>" in the same place; the same for every later call of the run
// (its shells and its agent tracker meet there). Throws velto::Error "sidecar directory <path>:
// <cause>" when neither can be made. Blocking file work; thread-safe.
std::filesystem::path run_sidecar_dir();

// Removes this run's sidecar directory (the one at the run's name, or the fresh one made
// instead), with what it holds, never following a link in it; called as the run ends, once
// nothing reads or writes it any more. Failures are ignored: what stays goes with a later run's
// sweep. Blocking file work.
void remove_run_sidecar_dir();

// The sidecar directory of the shell `shell_id` in the directory of its run (sidecar_dir_in):
// "<run_sidecar_dir>/<shell id>", made and checked the same way. The shell is given this one
// alone (writable also when sandboxed), and the tracker takes from it only the notes that name
// that shell. Throws velto::Error "sidecar directory <path>: <cause>". Blocking file work.
std::filesystem::path shell_sidecar_dir_in(const std::filesystem::path& run_sidecar_dir,
                                           std::uint32_t shell_id);

// The directories the sweep lists for hooks directories and tmux set-up files: the runtime
// base, then the system temporary directory and /tmp, each when it is another directory (where
// earlier runs, or runs with another environment, made theirs).
std::vector<std::filesystem::path> sweep_temp_dirs();

// Whether an entry modified at `mtime` is stale at `now`: at least stale_after_seconds old;
// never when the time lies in the future.
bool is_stale(std::time_t mtime, std::time_t now);

// Removes the stale entries of ours, judging age by the modification time (links followed):
// - in each of `temp_dirs`: "velto-hooks-*" directories with what they hold (a link of that
//   name is removed itself, a plain file stays), "velto-tmux-setup-*" files (a directory
//   stays), "velto-sidecars-<pid>" and "velto-sidecars-<pid>-*" directories as below, and
//   "velto-upload-<pid>-*" and "velto-runtime-run-<pid>-*" directories, whatever their age, once no
//   process has that id;
// - in runtime_dir_in(temp_dirs[0]) and in its parent (where earlier versions kept them):
//   entries named "velto-start-", "velto-bind-", "velto-ts-",
//   "velto-launch-lock-", "velto-launch-priority-", "velto-tmux-setup-", "velto-tmux-wrapping-"
//   followed by anything, and "velto-lock.log" exactly; directories with what they hold; and
//   "velto-sidecars-<pid>" directories (left there by earlier versions; a link of that name is
//   removed itself, a plain file stays) only when no process has that id (as `kill -0` tells),
//   so a live run keeps its own; the same for "velto-sandbox-<pid>" directories.
// Only entries owned by this user are removed, at every depth, and no symbolic link is ever
// followed while descending; a directory of ours that its owner may not read, enter or write
// (a shell's `chmod 000`) is given mode 0700 first. When temp_dirs[0] cannot be listed nothing at
// all is swept. Every failure is ignored: what could not go stays for a later run.
void sweep_stale(const std::vector<std::filesystem::path>& temp_dirs, std::time_t now);

// Removes `name` in the open directory `dir` as the sweep removes a stale hooks directory:
// only when it is ours, a directory with every entry of ours in it (one not ours keeps it, and
// its parents, in place), anything else as a file. No symbolic link is ever followed, and
// nothing deeper than the sweep descends is removed. Failures are ignored.
void remove_ours_at(int dir, const char* name);

// The sweep of this process: the first call runs sweep_stale(sweep_temp_dirs(), now) and
// returns true; every later call, also a concurrent one, returns false at once.
bool sweep_once();

}  // namespace velto::shell

#include "shell/runtime_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/user_dirs.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "velto_core/utf8.hpp"

namespace velto::shell {

namespace fs = std::filesystem;

namespace {

// Deeper than this the sweep does not descend; what lies below stays.
constexpr int max_depth = 32;

using Fd = util::OwnedFd;

[[noreturn]] void fail(std::string_view what, const fs::path& dir, const std::string& cause) {
  throw Error(std::string(what) + " " + dir.string() + ": " + cause);
}

// Names of the entries of the open directory `dir` (without "." and ".."); nothing when it
// cannot be read. The descriptor stays open.
std::optional<std::vector<std::string>> list(int dir) {
  Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return std::nullopt;
  copy.release();
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Removes `name` in `dir` when it is ours: a directory with every entry of ours in it (one
// not ours keeps it, and its parents, in place), anything else as a file. Never follows a
// symbolic link.
void remove_tree(int dir, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st)) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(dir, name, 0);
    return;
  }
  if (depth >= max_depth) return;
  // A shell may take its own rights away from a directory it made (`chmod 000`): without
  // them it could be neither listed nor emptied. The mode is set on the entry itself, never
  // through a link, and what is opened next must still be the entry judged above.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(dir, name, 0700, AT_SYMLINK_NOFOLLOW);
  Fd child(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  // The entry must still be the directory judged above.
  if (!child || ::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return;
  }
  if (auto names = list(child.get())) {
    for (const auto& entry : *names) remove_tree(child.get(), entry.c_str(), depth + 1);
  }
  (void)::unlinkat(dir, name, AT_REMOVEDIR);
}

enum class Kind {
  directory,  // a directory with what it holds; a link is removed itself; a plain file stays
  file,       // anything but a directory
  any,        // by kind: a directory with what it holds, anything else as a file
};

// What the rest of a name after the rule's prefix says of the program run it belongs to.
enum class Run {
  none,
  // The run's process id: kept while that process lives, whatever its age.
  pid,
  // The run's process id, "-" and random letters: removed at any age once that process is
  // gone, kept while it lives.
  pid_then_random,
};

struct Rule {
  std::string_view name;
  bool exact;
  Kind kind;
  Run run = Run::none;
};

constexpr std::string_view sidecar_prefix = "velto-sidecars-";
constexpr std::string_view upload_prefix = "velto-upload-";
constexpr std::string_view run_runtime_prefix = "velto-runtime-run-";
constexpr std::string_view sandbox_prefix = "velto-sandbox-";

constexpr std::array temp_rules{
    Rule{"velto-hooks-", false, Kind::directory},
    Rule{"velto-tmux-setup-", false, Kind::file},
    Rule{sidecar_prefix, false, Kind::directory, Run::pid},
    Rule{upload_prefix, false, Kind::directory, Run::pid_then_random},
    Rule{run_runtime_prefix, false, Kind::directory, Run::pid_then_random},
};
constexpr std::array runtime_rules{
    Rule{"velto-start-", false, Kind::any},
    Rule{"velto-bind-", false, Kind::any},
    Rule{"velto-ts-", false, Kind::any},
    Rule{"velto-launch-lock-", false, Kind::any},
    Rule{"velto-launch-priority-", false, Kind::any},
    Rule{"velto-tmux-setup-", false, Kind::any},
    Rule{"velto-tmux-wrapping-", false, Kind::any},
    // Where runs of earlier versions kept their sidecar directories.
    Rule{sidecar_prefix, false, Kind::directory, Run::pid},
    Rule{sandbox_prefix, false, Kind::directory, Run::pid},
    Rule{"velto-lock.log", true, Kind::any},
};

// Whether `id` is a process id (decimal digits only) that no process has. As the wrappers'
// `kill -0`: a process that may not be signalled still lives.
bool no_process_has(std::string_view id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return false;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), pid);
  if (error != std::errc{} || end != id.data() + id.size() || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool stale_at(int dir, const char* name, std::time_t now) {
  struct stat st {};
  return ::fstatat(dir, name, &st, 0) == 0 && is_stale(st.st_mtime, now);
}

// Whether the run that the rest of a name names (as `run` reads it; Run::pid also takes a
// process id followed by "-" and random letters) is gone.
bool run_gone(std::string_view rest, Run run) {
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return run == Run::pid && no_process_has(rest);
  return dash + 1 < rest.size() && no_process_has(rest.substr(0, dash));
}

template <std::size_t N>
void sweep_dir(int dir, const std::vector<std::string>& names, const std::array<Rule, N>& rules,
               std::time_t now) {
  for (const auto& name : names) {
    if (!velto_core::is_valid_utf8(name)) continue;
    for (const Rule& rule : rules) {
      if (rule.exact ? name != rule.name : !name.starts_with(rule.name)) continue;
      if (rule.run != Run::pid_then_random && !stale_at(dir, name.c_str(), now)) break;
      if (rule.run != Run::none &&
          !run_gone(std::string_view(name).substr(rule.name.size()), rule.run)) {
        break;
      }
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st)) break;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (rule.kind == Kind::file && is_dir) break;
      if (rule.kind == Kind::directory && !is_dir && !S_ISLNK(st.st_mode)) break;
      remove_tree(dir, name.c_str(), 0);
      break;
    }
  }
}

Fd open_dir(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// make_private_dir, failing with "<what> <path>: <cause>".
fs::path private_dir(const fs::path& dir, std::string_view what = "runtime directory") {
  try {
    return util::make_private_dir(dir);
  } catch (const std::exception& e) {
    fail(what, dir, e.what());
  }
}

std::string runtime_dir_name() { return "velto-runtime-" + std::to_string(::geteuid()); }

std::string sidecar_dir_name(pid_t pid) {
  return std::string(sidecar_prefix) + std::to_string(pid);
}

// This run's own places, made once (again only when the place they were made in changed, or
// they went): the fallback runtime directory, the upload directory and the sidecar directory,
// each with where it was made.
struct RunPlace {
  fs::path in;
  fs::path path;
};

struct RunPlaces {
  std::mutex mu;
  std::optional<RunPlace> runtime;
  std::optional<RunPlace> upload;
  std::optional<RunPlace> sidecars;
};

RunPlaces& run_places() {
  static auto* places = new RunPlaces;  // never destroyed: shells may start while the program ends
  return *places;
}

// Removes the run's place `which` with what it holds, if the run made it.
void remove_run_place(std::optional<RunPlace> RunPlaces::*which) {
  std::optional<fs::path> dir;
  {
    auto& places = run_places();
    std::lock_guard lock(places.mu);
    if (const auto& place = places.*which) dir = place->path;
  }
  if (!dir) return;
  const Fd parent = open_dir(dir->parent_path());
  if (parent) remove_tree(parent.get(), dir->filename().c_str(), 0);
}

std::string run_stem(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-";
}

// Whether `dir` may hold the user's places: an absolute path to a real directory of ours that
// nobody else may write.
bool private_base(const char* dir) {
  if (dir == nullptr || *dir != '/') return false;
  struct stat st {};
  return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path runtime_base_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (private_base(runtime)) return runtime;
  return platform::system_temp_dir();
}

fs::path runtime_dir_in(const fs::path& temp_dir) {
  return private_dir(private_dir(temp_dir / runtime_dir_name()) / "shells");
}

fs::path sandbox_run_dir_in(const fs::path& temp_dir, pid_t pid) {
  const fs::path parent = private_dir(temp_dir / runtime_dir_name());
  return private_dir(parent / (std::string(sandbox_prefix) + std::to_string(pid)),
                     "sandbox directory");
}

fs::path sandbox_runtime_dir_in(const fs::path& temp_dir, pid_t pid) {
  return private_dir(sandbox_run_dir_in(temp_dir, pid) / "shells", "sandbox directory");
}

void remove_sandbox_run_dir(const fs::path& temp_dir, pid_t pid) {
  const Fd parent(::open((temp_dir / runtime_dir_name()).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent) {
    remove_tree(parent.get(), (std::string(sandbox_prefix) + std::to_string(pid)).c_str(), 0);
  }
}

fs::path run_sandbox_dir() { return sandbox_run_dir_in(runtime_base_dir(), ::getpid()); }

fs::path run_sandbox_runtime_dir() {
  return sandbox_runtime_dir_in(runtime_base_dir(), ::getpid());
}

void remove_run_sandbox_dir() { remove_sandbox_run_dir(runtime_base_dir(), ::getpid()); }

fs::path sidecar_dir_in(const fs::path& temp_dir, pid_t pid) {
  return private_dir(temp_dir / sidecar_dir_name(pid), "sidecar directory");
}

fs::path shell_sidecar_dir_in(const fs::path& run_sidecar_dir, std::uint32_t shell_id) {
  return private_dir(run_sidecar_dir / std::to_string(shell_id), "sidecar directory");
}

fs::path run_sidecar_dir() {
  const fs::path temp = platform::system_temp_dir();
  auto& places = run_places();
  std::lock_guard lock(places.mu);
  if (places.sidecars && places.sidecars->in == temp) {
    return private_dir(places.sidecars->path, "sidecar directory");
  }
  fs::path dir;
  try {
    dir = sidecar_dir_in(temp, ::getpid());
  } catch (const std::exception& e) {
    try {
      dir = util::make_fresh_private_dir(temp, run_stem(sidecar_prefix));
    } catch (const std::exception& fresh) {
      throw Error(error_chain(e) + "; " + error_chain(fresh));
    }
  }
  places.sidecars = RunPlace{temp, dir};
  return dir;
}

void remove_run_sidecar_dir() { remove_run_place(&RunPlaces::sidecars); }

fs::path velto_runtime_dir() {
  const fs::path base = runtime_base_dir();
  auto& places = run_places();
  std::lock_guard lock(places.mu);
  if (places.runtime && places.runtime->in == base) {
    try {
      return private_dir(places.runtime->path);
    } catch (const std::exception&) {
      places.runtime.reset();
    }
  }
  try {
    return runtime_dir_in(base);
  } catch (const std::exception& e) {
    fs::path own;
    try {
      own = util::make_fresh_private_dir(base, run_stem(run_runtime_prefix));
    } catch (const std::exception& fresh) {
      throw Error(error_chain(e) + "; " + error_chain(fresh));
    }
    places.runtime = RunPlace{base, own / "shells"};
    // Said once a run: the user's other sessions no longer share this run's launch locks.
    console::warn_user("session", console::escape_control(error_chain(e)) + ": using " +
                                      console::escape_control(own.string()) +
                                      " for this session instead");
    return private_dir(places.runtime->path);
  }
}

std::optional<fs::path> velto_runtime_dir_if_any() noexcept {
  try {
    return velto_runtime_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path session_upload_dir() {
  const fs::path temp = platform::system_temp_dir();
  auto& places = run_places();
  std::lock_guard lock(places.mu);
  // Made again at the same name when it went: what shells were given stays what they see.
  if (places.upload && places.upload->in == temp) {
    return private_dir(places.upload->path, "upload directory");
  }
  try {
    places.upload = RunPlace{temp, util::make_fresh_private_dir(temp, run_stem(upload_prefix))};
  } catch (const std::exception& e) {
    throw Error("upload directory", e);
  }
  return places.upload->path;
}

void remove_session_upload_dir() { remove_run_place(&RunPlaces::upload); }

std::vector<fs::path> sweep_temp_dirs() {
  std::vector<fs::path> dirs;
  for (fs::path dir : {runtime_base_dir(), platform::system_temp_dir(), fs::path("/tmp")}) {
    const bool seen = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& known) {
      std::error_code ignored;
      return known == dir || fs::equivalent(known, dir, ignored);
    });
    if (!seen) dirs.push_back(std::move(dir));
  }
  return dirs;
}

bool is_stale(std::time_t mtime, std::time_t now) {
  if (mtime > now) return false;
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(mtime) >= stale_after_seconds;
}

void sweep_stale(const std::vector<fs::path>& temp_dirs, std::time_t now) {
  if (temp_dirs.empty()) return;
  for (std::size_t i = 0; i < temp_dirs.size(); ++i) {
    const Fd dir = open_dir(temp_dirs[i]);
    auto names = dir ? list(dir.get()) : std::nullopt;
    if (!names) {
      if (i == 0) return;
      continue;
    }
    sweep_dir(dir.get(), *names, temp_rules, now);
  }
  fs::path runtime;
  try {
    runtime = runtime_dir_in(temp_dirs.front());
  } catch (const std::exception&) {
    return;
  }
  for (const fs::path& at : {runtime, runtime.parent_path()}) {
    const Fd dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    if (auto names = list(dir.get())) sweep_dir(dir.get(), *names, runtime_rules, now);
  }
}

void remove_ours_at(int dir, const char* name) { remove_tree(dir, name, 0); }

bool sweep_once() {
  static std::atomic<bool> swept{false};
  if (swept.exchange(true)) return false;
  sweep_stale(sweep_temp_dirs(), std::time(nullptr));
  return true;
}

}  // namespace velto::shell

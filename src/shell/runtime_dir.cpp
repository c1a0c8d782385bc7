#include "shell/runtime_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/user_dirs.hpp"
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

struct Rule {
  std::string_view name;
  bool exact;
  Kind kind;
  // The rest of the name is the id of the program run it belongs to: kept while that process
  // lives, whatever its age.
  bool of_run = false;
};

constexpr std::string_view sidecar_prefix = "velto-sidecars-";
constexpr std::string_view sandbox_prefix = "velto-sandbox-";

constexpr std::array temp_rules{
    Rule{"velto-hooks-", false, Kind::directory},
    Rule{"velto-tmux-setup-", false, Kind::file},
    Rule{sidecar_prefix, false, Kind::directory, true},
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
    Rule{sidecar_prefix, false, Kind::directory, true},
    Rule{sandbox_prefix, false, Kind::directory, true},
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

template <std::size_t N>
void sweep_dir(int dir, const std::vector<std::string>& names, const std::array<Rule, N>& rules,
               std::time_t now) {
  for (const auto& name : names) {
    if (!velto_core::is_valid_utf8(name)) continue;
    for (const Rule& rule : rules) {
      if (rule.exact ? name != rule.name : !name.starts_with(rule.name)) continue;
      if (!stale_at(dir, name.c_str(), now)) break;
      if (rule.of_run && !no_process_has(std::string_view(name).substr(rule.name.size()))) break;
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

}  // namespace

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

fs::path sidecar_dir_in(const fs::path& temp_dir, pid_t pid) {
  return private_dir(temp_dir / sidecar_dir_name(pid), "sidecar directory");
}

fs::path shell_sidecar_dir_in(const fs::path& run_sidecar_dir, std::uint32_t shell_id) {
  return private_dir(run_sidecar_dir / std::to_string(shell_id), "sidecar directory");
}

void remove_sidecar_dir(const fs::path& temp_dir, pid_t pid) {
  const Fd temp = open_dir(temp_dir);
  if (temp) remove_tree(temp.get(), sidecar_dir_name(pid).c_str(), 0);
}

fs::path velto_runtime_dir() { return runtime_dir_in(platform::system_temp_dir()); }

std::optional<fs::path> velto_runtime_dir_if_any() noexcept {
  try {
    return velto_runtime_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path upload_dir_path() {
  return platform::system_temp_dir() / ("velto-upload-" + std::to_string(::geteuid()));
}

std::vector<fs::path> sweep_temp_dirs() {
  std::vector<fs::path> dirs{platform::system_temp_dir()};
  std::error_code ignored;
  if (!fs::equivalent(dirs.front(), "/tmp", ignored)) dirs.emplace_back("/tmp");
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

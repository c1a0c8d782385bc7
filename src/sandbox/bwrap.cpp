#include "sandbox/bwrap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/bwrap.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;
using platform::FsAccess;
using platform::FsRule;

namespace {

// True for `path` itself and everything beneath it, compared by components.
bool within(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (t->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

// bwrap makes its own /dev and /proc; rules there are covered by them.
bool private_special(const fs::path& path) { return within(path, "/dev") || within(path, "/proc"); }

// One step of bwrap's view: its options, and the path in the view that it mounts or makes.
struct Mount {
  enum class Kind { bind, file_system, link, dir };
  fs::path at;
  std::vector<std::string> args;
  Kind kind;
};

void add_bind(std::vector<Mount>& mounts, const std::string& path, bool writable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there opens nothing up
  const char* option = writable ? "--bind-try" : "--ro-bind-try";
  if (!S_ISLNK(st.st_mode)) {
    mounts.push_back({fs::path(path).lexically_normal(), {option, path, path}, Mount::Kind::bind});
    return;
  }
  // A link (/bin -> usr/bin, a workspace reached through one): what it leads to is bound in
  // its own place and the link is made again, so paths inside read the same as outside.
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) return;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return;
  mounts.push_back({resolved, {option, resolved.native(), resolved.native()}, Mount::Kind::bind});
  mounts.push_back(
      {fs::path(path).lexically_normal(), {"--symlink", target.native(), path}, Mount::Kind::link});
}

// Binds a rule's path from the descriptor it was reached with, never by its name.
void add_bind_fd(std::vector<Mount>& mounts, const FsRule& rule, bool writable) {
  mounts.push_back({fs::path(rule.path).lexically_normal(),
                    {writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(rule.fd), rule.path},
                    Mount::Kind::bind});
}

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(
      std::count_if(path.begin(), path.end(), [](const fs::path& part) { return !part.empty(); }));
}

// A mount hides whatever was mounted at or beneath its path before it, so a read-only extra
// that holds the workspace would make the workspace read-only: parents go first, and a
// directory made at a path before what is mounted there. Equal paths keep their order.
void parents_first(std::vector<Mount>& mounts) {
  std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
    const std::size_t da = depth(a.at);
    const std::size_t db = depth(b.at);
    if (da != db) return da < db;
    return a.kind == Mount::Kind::dir && b.kind != Mount::Kind::dir;
  });
}

// Whether the host's own directory shows at `path` once the (sorted) mounts are made: the last
// file system mounted at or above it is a bind.
bool host_shows_at(const std::vector<Mount>& mounts, const fs::path& path) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->kind != Mount::Kind::bind && it->kind != Mount::Kind::file_system) continue;
    if (within(path, it->at)) return it->kind == Mount::Kind::bind;
  }
  return false;
}

// Directories that bwrap would create in the private /tmp on the way to a bound path are made
// first, read-only, so that the host's layout there cannot be written like the rest of /tmp.
// Where a bind shows the host's directory instead, nothing is made: it is there already.
void add_ancestors_in_tmp(std::vector<Mount>& mounts) {
  std::vector<fs::path> made;
  const std::size_t count = mounts.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (mounts[i].kind != Mount::Kind::bind && mounts[i].kind != Mount::Kind::link) continue;
    const fs::path normal = mounts[i].at;
    if (!within(normal, "/tmp")) continue;
    fs::path ancestor = "/tmp";
    for (auto it = std::next(normal.begin(), 2); it != normal.end(); ++it) {
      if (std::next(it) == normal.end() || it->empty()) break;
      ancestor /= *it;
      if (std::find(made.begin(), made.end(), ancestor) != made.end()) continue;
      made.push_back(ancestor);
      if (host_shows_at(mounts, ancestor)) continue;
      mounts.push_back(
          {ancestor, {"--perms", "0555", "--dir", ancestor.native()}, Mount::Kind::dir});
    }
  }
  parents_first(mounts);
}

}  // namespace

std::vector<std::string> bwrap_command(const std::string& bwrap, const std::vector<FsRule>& system,
                                       const std::vector<FsRule>& shell) {
  std::vector<Mount> mounts;
  for (const FsRule& rule : system) {
    if (private_special(rule.path)) continue;
    add_bind(mounts, rule.path, rule.access == FsAccess::Full);
  }
  mounts.push_back({"/proc", {"--proc", "/proc"}, Mount::Kind::file_system});
  mounts.push_back({"/dev", {"--dev", "/dev"}, Mount::Kind::file_system});
  mounts.push_back({"/tmp", {"--perms", "01777", "--tmpfs", "/tmp"}, Mount::Kind::file_system});
  // Of two rules for one path the later one holds: read-only extras come last.
  for (const FsRule& rule : shell) {
    if (private_special(rule.path)) continue;
    const bool writable = rule.access == FsAccess::Full;
    if (rule.fd >= 0) {
      add_bind_fd(mounts, rule, writable);
    } else {
      add_bind(mounts, rule.path, writable);
    }
  }
  parents_first(mounts);
  add_ancestors_in_tmp(mounts);
  // Capabilities are dropped so that a shell started by root cannot mount over its view.
  std::vector<std::string> args = {bwrap, "--die-with-parent", "--unshare-pid", "--cap-drop",
                                   "ALL"};
  for (Mount& mount : mounts) {
    args.insert(args.end(), std::make_move_iterator(mount.args.begin()),
                std::make_move_iterator(mount.args.end()));
  }
  args.push_back("--");
  return args;
}

SandboxLayer choose_sandbox_layer(std::string_view path_value) {
  platform::BwrapLookup lookup = platform::find_usable_bwrap(path_value);
  if (lookup.path) return {std::move(lookup.path), std::nullopt};
  if (lookup.why_not.empty() || platform::fs_confinement_unavailable()) return {};
  return {std::nullopt,
          "warning: sandboxed shells are confined by Landlock only (" + lookup.why_not +
              "): they can still change permissions, owners, timestamps and extended "
              "attributes of files outside the workspace, and see other processes and "
              "terminals\n"};
}

namespace {

SandboxLayer& layer_storage() {
  static SandboxLayer layer;
  return layer;
}

}  // namespace

const SandboxLayer& session_layer() { return layer_storage(); }

const SandboxLayer& fix_session_layer() {
  static const bool chosen = [] {
    const char* path = std::getenv("PATH");
    layer_storage() = choose_sandbox_layer(path ? path : "");
    return true;
  }();
  (void)chosen;
  return layer_storage();
}

}  // namespace velto::sandbox

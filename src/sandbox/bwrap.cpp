#include "sandbox/bwrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/bwrap.hpp"
#include "platform/executable.hpp"
#include "util/error.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;
using platform::FsAccess;
using platform::FsRule;

namespace {

// True for `path` itself and everything beneath it, compared by components.
bool at_or_below(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (t->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

// bwrap makes its own /dev and /proc; rules there are covered by them.
bool private_special(const fs::path& path) {
  return at_or_below(path, "/dev") || at_or_below(path, "/proc");
}

// The empty file systems of the view, where nothing of the host shows but what is bound there:
// /tmp always, /run (the sockets of the user's session and the system's services) when the rest
// of the tree shows.
bool in_private_place(const fs::path& path, BwrapView view) {
  return at_or_below(path, "/tmp") || (view == BwrapView::whole_tree && at_or_below(path, "/run"));
}

// One step of bwrap's view: its options, and the path in the view that it mounts or makes.
struct Mount {
  enum class Kind { bind, file_system, link, dir };
  fs::path at;
  std::vector<std::string> args;
  Kind kind;
};

void add_bind(std::vector<Mount>& mounts, const std::string& path, bool writable, BwrapView view) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there opens nothing up
  const char* option = writable ? "--bind-try" : "--ro-bind-try";
  if (!S_ISLNK(st.st_mode)) {
    mounts.push_back({fs::path(path).lexically_normal(), {option, path, path}, Mount::Kind::bind});
    return;
  }
  // A link (/bin -> usr/bin, a workspace reached through one): what it leads to is bound in
  // its own place and the link is made again, so paths inside read the same as outside. Where
  // the host's tree shows, the link is there already.
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) return;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return;
  mounts.push_back({resolved, {option, resolved.native(), resolved.native()}, Mount::Kind::bind});
  if (view == BwrapView::whole_tree && !in_private_place(path, view)) return;
  mounts.push_back(
      {fs::path(path).lexically_normal(), {"--symlink", target.native(), path}, Mount::Kind::link});
}

// Binds a rule's path from the descriptor it was reached with, never by its name.
void add_bind_fd(std::vector<Mount>& mounts, const FsRule& rule, bool writable) {
  mounts.push_back({fs::path(rule.path).lexically_normal(),
                    {writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(rule.fd), rule.path},
                    Mount::Kind::bind});
}

// Whether the view needs a mount of its own for a rule: a writable one always; one bound from
// a descriptor always (so the path shows what was checked); a readable one only where the host
// does not show already.
bool needs_mount(const FsRule& rule, BwrapView view) {
  if (private_special(rule.path)) return false;
  if (rule.access == FsAccess::Full || rule.fd >= 0) return true;
  return view == BwrapView::allowed_only || in_private_place(rule.path, view);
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
    if (at_or_below(path, it->at)) return it->kind == Mount::Kind::bind;
  }
  return false;
}

// Directories that bwrap would create in an empty file system of the view on the way to a
// bound path are made first, read-only, so that the host's layout there cannot be written like
// the rest of /tmp. Where a bind shows the host's directory instead, nothing is made: it is
// there already.
void add_ancestors_in_private_places(std::vector<Mount>& mounts, BwrapView view) {
  std::vector<fs::path> made;
  const std::size_t count = mounts.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (mounts[i].kind != Mount::Kind::bind && mounts[i].kind != Mount::Kind::link) continue;
    const fs::path normal = mounts[i].at;
    if (!in_private_place(normal, view)) continue;
    fs::path ancestor = *std::next(normal.begin());  // "tmp" or "run"
    ancestor = "/" / ancestor;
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

// Covers each hidden place where the view shows the host's: a directory with an empty tmpfs
// (mode 0000, then read-only, so that not even its owner can enter, list, watch or fill it), a
// file with the empty device.
void add_hidden(std::vector<Mount>& mounts, const std::vector<fs::path>& hidden, BwrapView view) {
  std::vector<Mount> covers;
  for (const fs::path& place : hidden) {
    const fs::path at = place.lexically_normal();
    if (!at.is_absolute() || private_special(at) || in_private_place(at, view) ||
        !host_shows_at(mounts, at)) {
      continue;
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      covers.push_back({at,
                        {"--perms", "0000", "--tmpfs", at.native(), "--remount-ro", at.native()},
                        Mount::Kind::file_system});
    } else {
      covers.push_back({at, {"--ro-bind", "/dev/null", at.native()}, Mount::Kind::file_system});
    }
  }
  mounts.insert(mounts.end(), std::make_move_iterator(covers.begin()),
                std::make_move_iterator(covers.end()));
  parents_first(mounts);
}

}  // namespace

std::vector<std::string> bwrap_command(const std::string& bwrap, const std::vector<FsRule>& system,
                                       const std::vector<FsRule>& shell, BwrapView view,
                                       const std::vector<fs::path>& hidden) {
  std::vector<Mount> mounts;
  if (view == BwrapView::whole_tree) {
    mounts.push_back({"/", {"--ro-bind", "/", "/"}, Mount::Kind::bind});
    mounts.push_back({"/run", {"--perms", "0755", "--tmpfs", "/run"}, Mount::Kind::file_system});
  }
  for (const FsRule& rule : system) {
    if (needs_mount(rule, view)) add_bind(mounts, rule.path, rule.access == FsAccess::Full, view);
  }
  // The kernel's settings stay read-only even for a shell of root's.
  mounts.push_back({"/proc", {"--proc", "/proc"}, Mount::Kind::file_system});
  mounts.push_back({"/proc/sys", {"--ro-bind", "/proc/sys", "/proc/sys"}, Mount::Kind::bind});
  mounts.push_back({"/proc/sysrq-trigger",
                    {"--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"},
                    Mount::Kind::bind});
  mounts.push_back({"/dev", {"--dev", "/dev"}, Mount::Kind::file_system});
  mounts.push_back({"/tmp", {"--perms", "01777", "--tmpfs", "/tmp"}, Mount::Kind::file_system});
  // Of two rules for one path the later one holds: read-only extras come last.
  for (const FsRule& rule : shell) {
    if (!needs_mount(rule, view)) continue;
    const bool writable = rule.access == FsAccess::Full;
    if (rule.fd >= 0) {
      add_bind_fd(mounts, rule, writable);
    } else {
      add_bind(mounts, rule.path, writable, view);
    }
  }
  parents_first(mounts);
  add_ancestors_in_private_places(mounts, view);
  add_hidden(mounts, hidden, view);
  // Capabilities are dropped so that a shell started by root cannot mount over its view.
  std::vector<std::string> args = {bwrap,           "--die-with-parent", "--unshare-pid",
                                   "--unshare-ipc", "--cap-drop",        "ALL"};
  for (Mount& mount : mounts) {
    args.insert(args.end(), std::make_move_iterator(mount.args.begin()),
                std::make_move_iterator(mount.args.end()));
  }
  return args;
}

SandboxLayer choose_sandbox_layer(std::string_view path_value,
                                  std::optional<SandboxProgram> program, bool as_root) {
  platform::BwrapLookup lookup = platform::find_usable_bwrap(path_value);
  if (lookup.path) {
    SandboxLayer layer{.bwrap = std::move(lookup.path), .program = std::move(program)};
    if (layer.program && !platform::fs_confinement_unavailable()) {
      layer.view = BwrapView::whole_tree;
    }
    return layer;
  }
  if (lookup.why_not.empty()) return {.program = std::move(program)};
  if (as_root) {
    std::string why = "sandboxed shells of root need bubblewrap (" + lookup.why_not + ")";
    std::string warning = "warning: " + why + ": they will not start\n";
    return {
        .program = std::move(program), .refusal = std::move(why), .warning = std::move(warning)};
  }
  if (platform::fs_confinement_unavailable()) return {.program = std::move(program)};
  std::string warning = "warning: sandboxed shells are confined by Landlock only (" +
                        lookup.why_not +
                        "): they can still change permissions, owners, timestamps and extended "
                        "attributes of files outside the workspace, see other processes and "
                        "reach sockets by their paths";
  warning += platform::confinement_scopes_processes()
                 ? "\n"
                 : ", and signal your other processes (this kernel has no Landlock scopes)\n";
  return {.program = std::move(program), .warning = std::move(warning)};
}

std::optional<SandboxProgram> running_program() {
  util::OwnedFd file = platform::open_running_executable();
  if (!file) return std::nullopt;
  try {
    return SandboxProgram{platform::executable_path().string(),
                          std::make_shared<const util::OwnedFd>(std::move(file))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SandboxProgram> private_copy(const SandboxProgram& program, const fs::path& dir,
                                           std::string& why_not) {
#if defined(__APPLE__)
  (void)program;
  (void)dir;
  why_not = "not needed here";
  return std::nullopt;
#else
  const fs::path path = dir / "velto";
  try {
    util::OwnedFd copy = platform::copy_running_executable(program.file->get(), path);
    return SandboxProgram{path.string(), std::make_shared<const util::OwnedFd>(std::move(copy))};
  } catch (const std::exception& e) {
    why_not = error_chain(e);
    return std::nullopt;
  }
#endif
}

namespace {

SandboxLayer& layer_storage() {
  static SandboxLayer layer;
  return layer;
}

}  // namespace

const SandboxLayer& session_layer() { return layer_storage(); }

const SandboxLayer& fix_session_layer(const std::function<fs::path()>& program_dir) {
  static const bool chosen = [&] {
    const char* path = std::getenv("PATH");
    SandboxLayer layer =
        choose_sandbox_layer(path ? path : "", running_program(), ::geteuid() == 0);
#if !defined(__APPLE__)
    if (layer.program && !layer.refusal) {
      std::string why_not;
      std::optional<SandboxProgram> copy;
      try {
        copy = private_copy(*layer.program, program_dir(), why_not);
      } catch (const std::exception& e) {
        why_not = error_chain(e);
      }
      if (copy) {
        layer.program = std::move(copy);
      } else {
        layer.warning = layer.warning.value_or("") +
                        "warning: sandboxed shells run the program from its own file (" + why_not +
                        "): once that file is replaced, new ones may not start\n";
      }
    }
#else
    (void)program_dir;  // Seatbelt confines by path and binds nothing
#endif
    layer_storage() = std::move(layer);
    return true;
  }();
  (void)chosen;
  return layer_storage();
}

}  // namespace velto::sandbox

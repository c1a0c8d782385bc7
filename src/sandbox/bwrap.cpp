#include "sandbox/bwrap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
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

// Directories that bwrap would create in the private /tmp on the way to a bound path are made
// first, read-only, so that the host's layout there cannot be written like the rest of /tmp.
void add_ancestors_in_tmp(std::vector<std::string>& args, const fs::path& path,
                          std::vector<fs::path>& made) {
  const fs::path normal = path.lexically_normal();
  if (!within(normal, "/tmp")) return;
  fs::path ancestor = "/tmp";
  for (auto it = std::next(normal.begin(), 2); it != normal.end(); ++it) {
    if (std::next(it) == normal.end() || it->empty()) break;
    ancestor /= *it;
    if (std::find(made.begin(), made.end(), ancestor) != made.end()) continue;
    made.push_back(ancestor);
    args.insert(args.end(), {"--perms", "0555", "--dir", ancestor.native()});
  }
}

void add_bind(std::vector<std::string>& args, const std::string& path, bool writable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there opens nothing up
  const char* option = writable ? "--bind-try" : "--ro-bind-try";
  if (!S_ISLNK(st.st_mode)) {
    args.insert(args.end(), {option, path, path});
    return;
  }
  // A link (/bin -> usr/bin, a workspace reached through one): what it leads to is bound in
  // its own place and the link is made again, so paths inside read the same as outside.
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) return;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return;
  args.insert(args.end(), {option, resolved.native(), resolved.native()});
  args.insert(args.end(), {"--symlink", target.native(), path});
}

}  // namespace

std::vector<std::string> bwrap_command(const std::string& bwrap, const std::vector<FsRule>& system,
                                       const std::vector<FsRule>& shell) {
  // Capabilities are dropped so that a shell started by root cannot mount over its view.
  std::vector<std::string> args = {bwrap, "--die-with-parent", "--unshare-pid", "--cap-drop",
                                   "ALL"};
  for (const FsRule& rule : system) {
    if (private_special(rule.path)) continue;
    add_bind(args, rule.path, rule.access == FsAccess::Full);
  }
  args.insert(args.end(),
              {"--proc", "/proc", "--dev", "/dev", "--perms", "01777", "--tmpfs", "/tmp"});
  std::vector<fs::path> made;
  for (const FsRule& rule : shell) {
    if (private_special(rule.path)) continue;
    add_ancestors_in_tmp(args, rule.path, made);
    add_bind(args, rule.path, rule.access == FsAccess::Full);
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

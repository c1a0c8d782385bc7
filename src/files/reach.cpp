#include "files/detail/reach.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fd_path.hpp"
#include "sandbox/allow_list.hpp"
#include "sandbox/apply.hpp"
#include "sandbox/never_allowed.hpp"
#include "shell/runtime_dir.hpp"

namespace velto::files {

namespace fs = std::filesystem;

namespace {

// `path` with its links resolved as far as it exists, else its lexical normal form.
fs::path real_form(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

bool within_roots(const std::vector<fs::path>& roots, const fs::path& path) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return is_within(root, path); });
}

// Where a kept allow-list entry really leads: for one below a writable place, where the
// descriptor it was reached by leads (a link swapped in since the check does not count), else
// the entry with its links resolved; nothing when it does not exist.
std::optional<fs::path> kept_real_path(const std::vector<sandbox::OpenedPath>& opened,
                                       const fs::path& entry) {
  const auto held = std::find_if(opened.begin(), opened.end(), [&](const sandbox::OpenedPath& o) {
    return o.path == entry.native();
  });
  if (held != opened.end()) return platform::path_of_fd(held->fd.get());
  std::error_code ec;
  fs::path real = fs::canonical(entry, ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

}  // namespace

Reach reach_of(const std::optional<fs::path>& sandbox) {
  if (!sandbox) return Reach{};
  std::vector<fs::path> roots{real_form(*sandbox)};
  const std::optional<fs::path> runtime_dir = shell::velto_runtime_dir_if_any();
  // Only the entries a shell gets (the sandbox skips the others), and of those not the ones
  // that pass through a link below a place the shell can write: resolving that link would
  // open up its target.
  auto places =
      std::make_shared<const sandbox::ProtectedPlaces>(sandbox::protected_places(runtime_dir));
  const sandbox::UsableEntries allowed =
      sandbox::usable_entries(sandbox::SandboxConfig::load(), *places);
  const sandbox::ExtraPaths kept = sandbox::without_planted_links(*sandbox, allowed.rw, allowed.ro);
  for (const auto* list : {&kept.ro_paths, &kept.rw_paths}) {
    for (const fs::path& entry : *list) {
      if (auto real = kept_real_path(kept.opened, entry)) roots.push_back(std::move(*real));
    }
  }
  return Reach{std::move(roots), std::move(places)};
}

bool is_within(const fs::path& root, const fs::path& path) {
  if (root.empty() || !root.is_absolute() || !path.is_absolute()) return false;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a root with a trailing slash
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

namespace {

bool servable(const Reach& reach, const fs::path& real) {
  return within_roots(*reach.roots, real) &&
         (!reach.places || !sandbox::never_allowed(real, false, *reach.places));
}

}  // namespace

bool may_reach(const Reach& reach, const fs::path& path) {
  if (!reach.roots) return true;
  return path.is_absolute() && servable(reach, real_form(path));
}

bool reaches_fd(const Reach& reach, int fd) {
  if (!reach.roots) return true;
  const auto real = platform::path_of_fd(fd);
  return real && servable(reach, real->lexically_normal());
}

fs::path resolve_request_path(std::string_view path) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? given : cwd / given;
}

}  // namespace velto::files

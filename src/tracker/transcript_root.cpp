#include "tracker/detail/transcript_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "platform/no_links.hpp"
#include "util/console.hpp"

namespace velto::tracker {

namespace fs = std::filesystem;

namespace {

// As the system's own resolution gives up.
constexpr int max_links = 40;

bool at_or_below(const fs::path& path, const fs::path& place) {
  return std::mismatch(place.begin(), place.end(), path.begin(), path.end()).first == place.end();
}

std::string shown(const fs::path& path) { return console::escape_control(path.native()); }

struct Resolved {
  std::optional<fs::path> path;  // the root without links: nothing when missing or refused
  std::optional<std::string> refused;
};

// `root` resolved link by link, each link judged where it lies; like realpath otherwise.
Resolved resolve(const fs::path& root, const std::vector<fs::path>& shell_writable) {
  if (!root.is_absolute()) return {};
  const fs::path relative = root.relative_path();
  std::deque<fs::path> todo(relative.begin(), relative.end());
  fs::path done = "/";  // resolved so far, without links
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};  // missing: nothing to follow
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > max_links) return {std::nullopt, "too many links on the way"};
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return {std::nullopt, fmt::format("the link {} is another user's", shown(next))};
    }
    const auto writable =
        std::find_if(shell_writable.begin(), shell_writable.end(),
                     [&](const fs::path& place) { return at_or_below(done, place); });
    if (writable != shell_writable.end()) {
      return {std::nullopt, fmt::format("the link {} lies in {}, which a sandboxed shell can write",
                                        shown(next), shown(*writable))};
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    const fs::path to(std::string(target, static_cast<std::size_t>(n)));
    if (to.is_absolute()) done = "/";
    const fs::path rest = to.relative_path();
    todo.insert(todo.begin(), rest.begin(), rest.end());
  }
  return {done, std::nullopt};
}

}  // namespace

TranscriptRoot open_transcript_root(const fs::path& root,
                                    const std::vector<fs::path>& shell_writable) {
  Resolved resolved = resolve(root, shell_writable);
  if (!resolved.path) return {{}, std::move(resolved.refused)};
  // Reached again without any link: a link swapped in since the check is not followed.
  util::OwnedFd reached;
  if (platform::reach_without_links("/", resolved.path->relative_path(), &reached) != 0) return {};
  util::OwnedFd dir(::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid()) {
    return {{}, fmt::format("{} is another user's directory", shown(*resolved.path))};
  }
  return {std::move(dir), std::nullopt};
}

}  // namespace velto::tracker

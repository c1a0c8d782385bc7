#include "platform/no_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.hpp"
#include "velto_core/device.hpp"

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace velto::platform {

namespace {

using util::OwnedFd;

// Opens a name without reading it, so unreadable files and directories can still be reached.
#if defined(O_PATH)
constexpr int path_only = O_PATH;
#else
constexpr int path_only = O_RDONLY;
#endif

// The component-by-component walk: a directory is entered only when it is one itself, and the
// last component is opened as itself (O_PATH | O_NOFOLLOW) and must not be a link.
int walk(int root, const std::filesystem::path& relative, OwnedFd& opened) noexcept {
  OwnedFd current;
  int dir = root;
  auto it = relative.begin();
  const auto end = relative.end();
  while (it != end) {
    const std::string& name = it->native();
    ++it;
    if (name.empty() || name == ".") continue;
    if (name == "..") return EINVAL;
    const bool last = it == end;
    OwnedFd next(::openat(dir, name.c_str(),
                          last ? (path_only | O_NOFOLLOW | O_CLOEXEC)
                               : (path_only | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!next) {
      const int error = errno;
      struct stat st {};
      const bool link =
          ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return link ? ELOOP : error;
    }
    if (last) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return errno;
      if (S_ISLNK(st.st_mode)) return ELOOP;
    }
    current = std::move(next);
    dir = current.get();
  }
  opened = std::move(current);
  return 0;
}

}  // namespace

OwnedFd open_child_dir(int parent, const char* name) noexcept {
  return OwnedFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

OwnedFd open_dir_below(int base, const std::filesystem::path& relative) noexcept {
  if (relative.is_absolute()) return OwnedFd();
  OwnedFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : relative) {
    if (!current) break;
    if (part.empty() || part == ".") continue;
    if (part == "..") return OwnedFd();
    OwnedFd next = open_child_dir(current.get(), part.c_str());
    if (!next && errno == ENOENT) {
      (void)::mkdirat(current.get(), part.c_str(), 0777);
      next = open_child_dir(current.get(), part.c_str());
    }
    current = std::move(next);
  }
  return current;
}

util::OwnedFd replace_dir_below(int base, const std::filesystem::path& relative,
                                std::vector<std::filesystem::path>& moved) {
  if (relative.is_absolute()) return OwnedFd();
  OwnedFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  std::filesystem::path walked;
  for (const auto& part : relative) {
    if (!current) break;
    if (part.empty() || part == ".") continue;
    if (part == "..") return OwnedFd();
    walked /= part;
    OwnedFd next = open_child_dir(current.get(), part.c_str());
    struct stat st {};
    if (!next && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      // Moved, not removed: what stands there is the workspace's own.
      const std::string aside = part.native() + ".moved-" + velto_core::rand_alphanumeric(8);
      if (::renameat(current.get(), part.c_str(), current.get(), aside.c_str()) == 0) {
        moved.push_back(walked.parent_path() / aside);
      }
    }
    if (!next) {
      (void)::mkdirat(current.get(), part.c_str(), 0777);
      next = open_child_dir(current.get(), part.c_str());
    }
    current = std::move(next);
  }
  return current;
}

int reach_without_links(const std::filesystem::path& root, const std::filesystem::path& relative,
                        OwnedFd* opened) noexcept {
  if (relative.is_absolute()) return EINVAL;
  for (const auto& part : relative) {
    if (part == "..") return EINVAL;
  }
  OwnedFd dir(::open(root.c_str(), path_only | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  OwnedFd reached;
  const auto keep = [&](OwnedFd fd) {
    if (opened) *opened = fd ? std::move(fd) : std::move(dir);  // nothing walked: the root
    return 0;
  };
  if (relative.empty()) return keep(OwnedFd());
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    OwnedFd found(static_cast<int>(fd));
    struct stat st {};
    if (::fstat(found.get(), &st) != 0) return errno;
    return S_ISLNK(st.st_mode) ? ELOOP : keep(std::move(found));
  }
  if (errno != ENOSYS && errno != EPERM) return errno;
#endif
  const int error = walk(dir.get(), relative, reached);
  return error != 0 ? error : keep(std::move(reached));
}

}  // namespace velto::platform

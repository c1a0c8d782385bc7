#include "util/safe_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/error.hpp"
#include "velto_core/device.hpp"

namespace velto::util {

namespace fs = std::filesystem;

namespace {

// Links followed at most, as the kernel does when it opens a path.
constexpr int max_link_hops = 40;

[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) {
  throw Error(fmt::format("{} {}", what, path.string()), Error(std::strerror(err)));
}

[[noreturn]] void fail(std::string_view what, const fs::path& path, std::string cause) {
  throw Error(fmt::format("{} {}", what, path.string()), Error(std::move(cause)));
}

// What a directory entry is, for errors that refuse it.
std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Writes `content` to a new temp file in directory `dir` and renames it over `name` there, so
// readers see the old file or the new one, never part of it. Errors name `shown`.
void write_then_rename_at(int dir, const char* name, const fs::path& shown,
                          std::string_view content, unsigned mode, bool sync) {
  const std::string tmp = fmt::format(".{}.tmp-{}", name, velto_core::rand_alphanumeric(8));
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) fail("writing", shown, errno);
  int err = 0;
  std::size_t done = 0;
  while (done < content.size() && err == 0) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode; widen it back to exactly what was asked.
  if (err == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir, tmp.c_str(), dir, name) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    fail("writing", shown, err);
  }
}

// Writes `content` to a new temp file in `target`'s directory and renames it over `target`,
// synced to disk first. Errors name `shown`, the path the caller asked for.
void replace_file(const fs::path& target, const fs::path& shown, std::string_view content,
                  unsigned mode) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("writing", shown, errno);
  try {
    write_then_rename_at(dir, target.filename().c_str(), shown, content, mode, true);
  } catch (...) {
    ::close(dir);
    throw;
  }
  ::close(dir);
}

}  // namespace

std::string read_open_file(int fd, const fs::path& shown, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("reading", shown, errno);
  // Checked on what was opened, so a link swapped in after a check cannot slip past.
  if (!S_ISREG(st.st_mode)) {
    fail("reading", shown, fmt::format("is {}, not a regular file", kind_of(st.st_mode)));
  }
  const auto too_large = [&] {
    fail("reading", shown, fmt::format("larger than {} bytes", max_bytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("reading", shown, errno);
    }
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  replace_file(path, path, content, mode);
}

void write_regular_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fail("writing", path, fmt::format("is {}; refusing to replace it", kind_of(st.st_mode)));
  }
  replace_file(path, path, content, mode);
}

fs::path user_file_target(const fs::path& path, std::string_view doing) {
  fs::path current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Not there yet (also the end of a dangling link): the write creates it.
      if (errno == ENOENT) return current;
      fail(doing, path, errno);
    }
    if (S_ISREG(st.st_mode)) return current;
    if (!S_ISLNK(st.st_mode)) {
      fail(doing, path,
           fmt::format("{} is {}, not a regular file", current.string(), kind_of(st.st_mode)));
    }
    if (hops == max_link_hops) fail(doing, path, ELOOP);
    std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) fail(doing, path, errno);
    // A link rewritten between lstat and readlink: read it again on the next round.
    if (static_cast<std::size_t>(n) == text.size()) continue;
    const fs::path next(std::string(text.data(), static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

void write_user_file(const fs::path& path, std::string_view content, unsigned mode,
                     FileMode policy) {
  const fs::path target = user_file_target(path);
  if (policy == FileMode::keep_existing) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  }
  replace_file(target, path, content, mode);
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK a FIFO nobody writes would hold the open forever.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail("reading", path, errno);
  }
  return read_open_file(fd.get(), path, max_bytes);
}

OwnedFd open_directory(const fs::path& path) {
  OwnedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) fail("opening", path, errno);
  return dir;
}

OwnedFd open_subdirectory(int dir, const fs::path& dir_path, const char* name, unsigned mode) {
  const fs::path shown = dir_path / name;
  if (::mkdirat(dir, name, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    fail("opening", shown, errno);
  }
  OwnedFd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) fail("opening", shown, errno == ENOTDIR ? ELOOP : errno);
  return sub;
}

void write_file_at(int dir, const fs::path& dir_path, const char* name, std::string_view content,
                   unsigned mode) {
  write_then_rename_at(dir, name, dir_path / name, content, mode, false);
}

std::optional<std::string> read_file_at(int dir, const fs::path& dir_path, const char* name,
                                        std::size_t max_bytes) {
  const fs::path shown = dir_path / name;
  const OwnedFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail("reading", shown, errno);
  }
  return read_open_file(fd.get(), shown, max_bytes);
}

}  // namespace velto::util

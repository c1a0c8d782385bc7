#include "tracker/detail/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/no_links.hpp"

namespace velto::tracker {

std::optional<RegularFile> open_regular_at(int dir, const char* name) {
  RegularFile file;
  file.fd =
      util::OwnedFd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
    return std::nullopt;
  }
  return file;
}

std::optional<RegularFile> open_regular_below(int dir, const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.filename().empty()) return std::nullopt;
  util::OwnedFd current;
  int at = dir;
  for (const auto& part : relative.parent_path()) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    current = platform::open_child_dir(at, part.c_str());
    if (!current) return std::nullopt;
    at = current.get();
  }
  return open_regular_at(at, relative.filename().c_str());
}

util::OwnedFd open_own_dir(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (path.filename().empty() || parent.empty()) return {};
  const util::OwnedFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return {};
  util::OwnedFd fd = platform::open_child_dir(above.get(), path.filename().c_str());
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  return fd;
}

std::int64_t read_at(int fd, std::uint64_t offset, char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::optional<std::string> read_first_line(int fd, std::size_t cap) {
  constexpr std::size_t piece = 64 * 1024;
  std::string text;
  while (true) {
    const std::size_t start = text.size();
    text.resize(start + piece);
    const std::int64_t n = read_at(fd, start, text.data() + start, piece);
    if (n < 0) return std::nullopt;
    text.resize(start + static_cast<std::size_t>(n));
    const auto newline = text.find('\n', start);
    if (newline != std::string::npos) {
      text.resize(newline);
      break;
    }
    if (text.size() > cap) return std::nullopt;
    if (static_cast<std::size_t>(n) < piece) break;
  }
  if (text.size() > cap) return std::nullopt;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace velto::tracker

#include "platform/fd_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <string>

namespace velto::platform {

std::optional<std::filesystem::path> path_of_fd(int fd) noexcept {
  try {
#if defined(__APPLE__)
    std::array<char, PATH_MAX> buf{};
    if (::fcntl(fd, F_GETPATH, buf.data()) != 0) return std::nullopt;
    return std::filesystem::path(buf.data());
#else
    std::array<char, PATH_MAX + 1> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // Not absolute: a pipe, a socket or an anonymous file ("pipe:[123]"), nothing to compare.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
    return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
#endif
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velto::platform

#include "util/fd.hpp"

#include <unistd.h>

#include <utility>

namespace velto::util {

int OwnedFd::release() noexcept { return std::exchange(fd_, -1); }

void OwnedFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) ::close(old);
}

}  // namespace velto::util

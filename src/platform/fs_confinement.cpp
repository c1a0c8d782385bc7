#include "platform/fs_confinement.hpp"

#include <algorithm>
#include <cstring>

namespace velto::platform {

void ConfinementError::append(std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), sizeof text_ - size_);
  std::memcpy(text_ + size_, text.data(), n);
  size_ += n;
}

#if !defined(__APPLE__) && !defined(__linux__)
bool confine_file_system(const FsConfinement&, ConfinementError& error) noexcept {
  error.append("sandbox_init failed: no file-system confinement on this system");
  return false;
}

std::optional<std::string> fs_confinement_unavailable() {
  return "no file-system confinement on this system";
}

bool confinement_scopes_processes() { return false; }
#endif

}  // namespace velto::platform

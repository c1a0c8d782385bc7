#pragma once
// Where an open descriptor really leads: the path the system resolved when it was opened, links
// and ".." already followed. Checks made on it hold for what the descriptor reads, whatever
// happens to the path's components afterwards.
#include <filesystem>
#include <optional>

namespace velto::platform {

// The absolute path of the file `fd` has open (Linux: the /proc/self/fd link; macOS:
// F_GETPATH); nothing when the system cannot tell. Does not block.
std::optional<std::filesystem::path> path_of_fd(int fd) noexcept;

}  // namespace velto::platform

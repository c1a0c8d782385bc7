#pragma once
// What a session's file requests (reads, archive listings, directory listings) may reach.
//
// An unconfined session serves whatever the program itself can open. A sandboxed session
// serves only its workspace and the paths of the user's sandbox allow-list: a viewer must not
// read through the program what the sandboxed shell cannot. Each request is checked twice:
// before anything is opened (so nothing outside is even looked at) and on the opened
// descriptor, whose real path cannot be changed afterwards by a shell that swaps a directory
// of its workspace for a link.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sandbox/never_allowed.hpp"

namespace velto::files {

// The cause named when a request leaves a sandboxed session's reach.
inline constexpr std::string_view outside_reach =
    "outside the sandbox's workspace and allowed paths";

// The cause named when a request's path holds a NUL byte, which no file's path can.
inline constexpr std::string_view nul_in_path = "not a usable path: it holds a NUL byte";

struct Reach {
  // Canonical directories (or files) below which everything may be reached; absent: no limit.
  std::optional<std::vector<std::filesystem::path>> roots;
  // What is never served within the roots either (keys, credential stores, the system's
  // password hashes and host keys: sandbox::never_allowed read-only); with the roots only.
  std::shared_ptr<const sandbox::ProtectedPlaces> places;
};

// The reach of a session whose shells are confined to `sandbox` (absent: unconfined): the
// workspace and every entry of the allow-list that a shell gets (read now, so a path allowed
// during the session counts at once; see sandbox/never_allowed.hpp), each with its links
// resolved; left out are the entries the sandbox skips because they pass through a link below a
// place the shell can write.
// Blocking file work.
Reach reach_of(const std::optional<std::filesystem::path>& sandbox);

// Whether `path` (absolute, with its links resolved as far as it exists) lies within the
// reach and is no place never served. Looks at the file system but opens nothing.
bool may_reach(const Reach& reach, const std::filesystem::path& path);

// Whether what `fd` has open lies within the reach and is no place never served; false when
// the system cannot say where it leads (unless the reach has no limit).
bool reaches_fd(const Reach& reach, int fd);

// Whether `path` is `root` or lies below it (component by component; both absolute and
// normal).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// A request's path as the process sees it: absolute paths unchanged, relative ones joined to
// the current directory (used by themselves when that cannot be determined).
std::filesystem::path resolve_request_path(std::string_view path);

}  // namespace velto::files

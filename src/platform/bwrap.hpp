#pragma once
// Bubblewrap ("bwrap"), the Linux program that runs a sandboxed shell in namespaces of its own
// with a view of the file system made of bind mounts.
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

struct BwrapLookup {
  std::optional<std::string> path;  // an absolute path, set when bwrap is usable
  std::string why_not;              // when it is not: why ("" on systems that never use it)
};

// Finds bwrap in `path_value` (a PATH value) and runs it once with the namespaces a shell
// needs, so a system without unprivileged user namespaces is found here and not by every
// shell. Blocking (waits at most a few seconds for the trial run).
BwrapLookup find_usable_bwrap(std::string_view path_value);

}  // namespace velto::platform

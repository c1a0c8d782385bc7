#pragma once
// Reaching a path below a directory without following any symbolic link, for paths that a
// sandboxed shell could have replaced with a link.
#include <filesystem>

namespace velto::platform {

// Opens `relative` (no "..", not absolute) beneath the directory `root` without following a
// symbolic link in any component, the last one included: 0 when it can be reached, ELOOP
// when a component is a link, else the error number of the step that failed. Uses openat2
// with RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW open per component.
int reach_without_links(const std::filesystem::path& root,
                        const std::filesystem::path& relative) noexcept;

}  // namespace velto::platform

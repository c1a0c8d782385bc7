#pragma once
// Reaching a path below a directory without following any symbolic link, for paths that a
// sandboxed shell could have replaced with a link.
#include <filesystem>
#include <vector>

#include "util/fd.hpp"

namespace velto::platform {

// Opens `relative` (no "..", not absolute) beneath the directory `root` without following a
// symbolic link in any component, the last one included: 0 when it can be reached, ELOOP
// when a component is a link, else the error number of the step that failed. Uses openat2
// with RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW open per component.
// With `opened`, a success leaves there a descriptor of what was reached (O_PATH where the
// system has it, close-on-exec), which keeps naming it when a link is swapped in later.
int reach_without_links(const std::filesystem::path& root, const std::filesystem::path& relative,
                        util::OwnedFd* opened = nullptr) noexcept;

// Opens the directory `name` in the directory `parent` for reading, as itself: an empty
// descriptor when it is a link or anything but a directory.
util::OwnedFd open_child_dir(int parent, const char* name) noexcept;

// Opens, creating what is missing (mode 0777 before the umask), the directory `relative` (no
// "..") below the directory descriptor `base`, one component at a time and never through a
// symbolic link: nothing (an empty descriptor) when a component is a link, is not a directory
// or cannot be made. So a link a sandboxed shell planted on the way never makes the caller
// create or write anything elsewhere.
util::OwnedFd open_dir_below(int base, const std::filesystem::path& relative) noexcept;

// As open_dir_below, for directories that belong to the caller but that a sandboxed shell may
// have changed: a component that is there but no real directory (a link, a file) is moved aside
// within its directory, as "<name>.moved-<random>", and a fresh directory made in its place;
// each such new name (relative to `base`) is added to `moved`. Nothing when a component still
// cannot be made a directory (the shell swapped it again meanwhile).
util::OwnedFd replace_dir_below(int base, const std::filesystem::path& relative,
                                std::vector<std::filesystem::path>& moved);

}  // namespace velto::platform

#pragma once
// Taking the program out of a release archive: a gzip-compressed tar, or a zip for Windows
// platform keys. Only a regular file is ever taken: an entry of the program's name that is a
// link or a device is refused rather than followed. Reading is bounded: the program's size
// and everything unpacked on the way to it (skipped entries included) are capped.
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::update {

struct ArchiveLimits {
  // The program taken out.
  std::uint64_t executable_bytes = std::uint64_t{256} << 20;
  // Everything unpacked until the program is found.
  std::uint64_t unpacked_bytes = std::uint64_t{2} << 30;
};

// The bytes of the program in `archive`. A `platform_key` containing "windows" means a zip
// and the first entry (in directory order) whose name ends with "velto.exe"; any other key a
// gzip-compressed tar and the first entry (in archive order) whose last path component is
// "velto" (directories of that name are passed over). Throws velto::Error: "velto binary not
// found in archive" / "velto.exe not found in archive"; "archive entry <path> is a symbolic
// link, not a regular file" (or another kind); "invalid zip archive: <cause>"; a limit
// passed; or the reader's own error for a damaged archive.
std::string extract_binary(std::string_view archive, std::string_view platform_key,
                           const ArchiveLimits& limits = {});

// The same, reading the archive from `fd` (a regular file, read from its start; not closed).
std::string extract_binary_from_fd(int fd, std::string_view platform_key,
                                   const ArchiveLimits& limits = {});

}  // namespace velto::update

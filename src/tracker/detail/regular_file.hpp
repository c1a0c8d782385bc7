#pragma once
// Reading files that a sandboxed shell may have written or replaced: agent transcripts,
// sidecars. A file is opened only when it is a regular file itself (never through a symbolic
// link, never a FIFO or device, which could hold a read or open forever), without blocking,
// and read in bounded pieces.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/fd.hpp"

namespace velto::tracker {

struct RegularFile {
  util::OwnedFd fd;
  struct stat st {};  // of the opened descriptor
};

// Opens `name` in the directory `dir` (AT_FDCWD: the current one, or `name` absolute) for
// reading: O_NOFOLLOW and O_NONBLOCK, then checked on the descriptor. Nothing when it is
// missing, a link, not a regular file, or cannot be opened.
std::optional<RegularFile> open_regular_at(int dir, const char* name);

// Opens `relative` (no "..") below the directory `dir` as open_regular_at does, entering each
// directory on the way as itself, never through a link.
std::optional<RegularFile> open_regular_below(int dir, const std::filesystem::path& relative);

// Opens the directory `path` for reading when it is a directory of ours itself, not a link to
// one; the directories before it are reached as the path names them, links included. Empty
// when it is missing, a link or someone else's.
util::OwnedFd open_own_dir(const std::filesystem::path& path);

// Reads up to `size` bytes at `offset` into `buf`; fewer only at the end of the file. -1 on a
// read error.
std::int64_t read_at(int fd, std::uint64_t offset, char* buf, std::size_t size);

// The file's first line (without "\n" and a "\r" before it), read a piece at a time: the
// whole file when it has no "\n"; nothing when the line is longer than `cap` or a read fails.
std::optional<std::string> read_first_line(int fd, std::size_t cap);

}  // namespace velto::tracker

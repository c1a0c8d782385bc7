#pragma once
// Whole-file reads and writes of user state (credentials, settings, allow-lists).
//
// Reads never hang and never grow without bound: a FIFO, a device or a link to one at a
// settings path is refused on the opened descriptor (opened without blocking), and a file
// past the caller's size cap is refused before it is read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace velto::util {

// What read_file_if_exists reads at most unless the caller says otherwise: far more than any
// settings or state file holds.
inline constexpr std::size_t default_read_cap = std::size_t{16} << 20;

// Replaces `path` with `content` so that readers see the old file or the new one, never a
// torn one: a new temp file beside it (created with `mode` from the start, O_EXCL, never
// following a link), flushed to disk, then renamed over `path`. An existing link at `path`
// is replaced, never followed. Throws velto::Error "writing <path>: <cause>"; the temp file
// does not survive a failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0600);

// Like write_file_atomic, but only ever replaces a regular file: an existing symbolic link
// (even one to a regular file) or anything else that is not a regular file at `path` is
// refused with velto::Error "writing <path>: <what it is>; refusing to replace it". For
// files written where the user names them (`logs export -o`).
void write_regular_file_atomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0600);

// How write_user_file sets the permission bits.
enum class FileMode : unsigned char {
  keep_existing,  // an existing file keeps its bits; a new one gets the mode given
  always,         // the mode given, whatever the file had (files holding secrets)
};

// The file `path` stands for once symbolic links are followed (a relative link counts from
// its own directory), whether or not that file exists yet; `path` itself when it is no link.
// Throws velto::Error "<doing> <path>: <cause>" when the links loop or go on too long, or
// when what they end at exists and is not a regular file.
std::filesystem::path user_file_target(const std::filesystem::path& path,
                                       std::string_view doing = "writing");

// Rewrites a user's settings or state file whole, through symbolic links a dotfile manager
// keeps there: the new content goes to user_file_target(path) atomically (a temp file in the
// target's directory renamed over the target), so the link stays a link and readers never
// see a torn file. Throws velto::Error "writing <path>: <cause>".
void write_user_file(const std::filesystem::path& path, std::string_view content,
                     unsigned mode = 0600, FileMode policy = FileMode::keep_existing);

// The whole content of `path` (links followed); nothing when it does not exist. Never
// blocks on a FIFO or device. Throws velto::Error "reading <path>: <cause>" on any other
// failure: "not a regular file" for a FIFO, device, socket or directory, and "larger than
// <max_bytes> bytes" past the cap.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes = default_read_cap);

// The content of the open file `fd` from its offset on, for a caller that needs the
// descriptor itself (to lock it first): checked on the descriptor to be a regular file of at
// most `max_bytes`, and left open. Open it with O_NONBLOCK, or a FIFO holds the open itself.
// Throws velto::Error "reading <shown>: <cause>" as read_file_if_exists does.
std::string read_open_file(int fd, const std::filesystem::path& shown, std::size_t max_bytes);

// --- Files in a directory that a sandboxed shell can write (its hooks directory). ---
// Such a shell can replace any entry with a link to elsewhere or with a FIFO at any moment, so
// everything below works on one opened directory descriptor and never follows a link.

// Opens the directory `path` for the calls below; the last component must be a real
// directory, not a link to one. Throws velto::Error "opening <path>: <cause>".
OwnedFd open_directory(const std::filesystem::path& path);

// Opens (creating it with `mode` when missing) the directory `name` inside `dir`; a link or
// anything else that is not a real directory there is refused. Throws velto::Error
// "opening <dir_path>/<name>: <cause>".
OwnedFd open_subdirectory(int dir, const std::filesystem::path& dir_path, const char* name,
                          unsigned mode = 0777);

// Replaces `name` inside `dir` with `content` and exactly the permission bits `mode`: a new
// temp file there (O_EXCL, no link followed), then renamed over `name`, so a link, FIFO or
// file in its place is replaced, never written through, and readers never see a torn file.
// Not flushed to disk: for files rebuilt on every start. Throws velto::Error
// "writing <dir_path>/<name>: <cause>"; the temp file does not survive a failure.
void write_file_at(int dir, const std::filesystem::path& dir_path, const char* name,
                   std::string_view content, unsigned mode);

// The content of the regular file `name` inside `dir` (no link followed, never blocking on a
// FIFO, at most `max_bytes`); nothing when there is no such entry. Throws velto::Error
// "reading <dir_path>/<name>: <cause>" for a link, a FIFO or any other failure.
std::optional<std::string> read_file_at(int dir, const std::filesystem::path& dir_path,
                                        const char* name, std::size_t max_bytes);

}  // namespace velto::util

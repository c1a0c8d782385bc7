#pragma once
// Small file helpers for tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

// A file of the test sources (fixtures), by its path below tests/. Not through __FILE__: the
// compiler cache builds with paths relative to the checkout.
inline std::filesystem::path test_source(const std::filesystem::path& relative) {
  return std::filesystem::path(VELTO_TEST_SOURCE_DIR) / relative;
}

// The whole file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `text` as the whole of `p`, creating its parent directories; with `mode`, then gives
// it these permission bits.
inline void write_file(const std::filesystem::path& p, std::string_view text,
                       std::optional<unsigned> mode = std::nullopt) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (mode) {
    EXPECT_EQ(::chmod(p.c_str(), *mode), 0) << p;
  }
}

// The permission bits of `p` (following links); a test failure when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the modification time of `p` itself (never a link's target) to `by` before now.
inline void make_older(const std::filesystem::path& p, std::chrono::seconds by) {
  const auto then = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - by).time_since_epoch());
  const timespec times[2] = {{then.count(), 0}, {then.count(), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The entries of `dir` whose names start with `prefix` (names with random parts), in no order;
// none when it cannot be listed.
inline std::vector<std::filesystem::path> entries_starting_with(const std::filesystem::path& dir,
                                                                std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// A FIFO nobody writes, at `p`: where a settings file belongs, it must make readers fail at
// once instead of waiting for a writer.
inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// What a settings path may hold instead of a regular file: a FIFO, a link to one, or a link
// to /dev/zero (which would read without end). Tests try writes only where `ours` is set: a
// write that went wrong (as root, in a broken build) must never replace a file of the system.
struct NotAFile {
  const char* label;
  void (*plant)(const std::filesystem::path&);
  bool ours;
};
inline const NotAFile not_a_file_cases[] = {
    {"FIFO", [](const std::filesystem::path& p) { make_fifo(p); }, true},
    {"link to a FIFO",
     [](const std::filesystem::path& p) {
       const auto fifo = p.parent_path() / (p.filename().string() + ".fifo");
       make_fifo(fifo);
       std::filesystem::create_symlink(fifo, p);
     },
     true},
    {"link to /dev/zero",
     [](const std::filesystem::path& p) {
       std::filesystem::create_directories(p.parent_path());
       std::filesystem::create_symlink("/dev/zero", p);
     },
     false},
};

}  // namespace velto::testing

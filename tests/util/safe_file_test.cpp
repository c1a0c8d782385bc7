/*
 * Tests the helpers in util/safe_file. write_file_atomic replaces whatever is at a path,
 * write_user_file writes through the links that lead to a file, and write_regular_file_atomic
 * refuses anything but a plain file. read_file_if_exists reads with a size cap, and the _at
 * functions work relative to a directory descriptor from open_directory. Entry counts and .tmp-
 * name counts after writes show no temp file is left, and mode checks show which mode each helper
 * sets.
 */
#include "util/safe_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
using velto::util::read_file_if_exists;
using velto::util::write_file_atomic;

TEST(SafeFile, WritesWholeFileWithModeAndLeavesNoTemp) {
  velto::testing::TempDir dir;
  const auto path = dir / "credentials";
  // A missing file reads as nullopt, not as an error.
  EXPECT_EQ(read_file_if_exists(path), std::nullopt);

  const mode_t old_umask = ::umask(0);  // the mode must not depend on a permissive umask
  write_file_atomic(path, "first");
  // A longer second text fully replaces the first, and with no mode given the file gets 0600.
  write_file_atomic(path, "second, longer");
  ::umask(old_umask);

  EXPECT_EQ(read_file_if_exists(path), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With the umask at 0, getting 0600 shows the mode is set explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafeFile, ReplacesALinkInsteadOfWritingThroughIt) {
  velto::testing::TempDir dir;
  const auto target = dir / "elsewhere";
  write_file_atomic(target, "untouched");
  fs::create_symlink(target, dir / "settings.json");
  // write_file_atomic puts a regular file where the link was and leaves the link's target
  // unchanged.
  write_file_atomic(dir / "settings.json", "new");
  EXPECT_EQ(read_file_if_exists(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
}

TEST(SafeFile, ErrorsNameThePath) {
  velto::testing::TempDir dir;
  try {
    write_file_atomic(dir / "missing" / "file", "x");
    FAIL();
  } catch (const velto::Error& e) {
    // chain joins the context and the system's error message with a colon.
    EXPECT_EQ(e.chain(),
              "writing " + (dir / "missing" / "file").string() + ": No such file or directory");
  }
  EXPECT_THROW(read_file_if_exists(dir.path()), velto::Error);  // a directory is not a file
}

namespace {

using velto::testing::error_of;
using velto::util::FileMode;
using velto::util::write_user_file;

// Counts entries whose names contain .tmp-, taken here as leftover temp files.
std::size_t temp_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

// Counts every entry, for checks where only the target itself may remain.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(SafeFile, UserFileIsWrittenThroughItsLinksKeepingThemAndTheMode) {
  struct Case {
    const char* label;
    // Makes `link` lead to `target` (which may not exist yet) inside `dir`.
    void (*link)(const fs::path& dir, const fs::path& link, const fs::path& target);
    bool target_exists;
  };
  // Four ways for link to lead to target: an absolute link, a relative one resolved from config
  // through ../dotfiles, a chain through a middle link, and a dangling link made before the target
  // exists.
  const Case cases[] = {
      {"absolute link",
       [](const fs::path&, const fs::path& link, const fs::path& target) {
         fs::create_symlink(target, link);
       },
       true},
      {"relative link",
       [](const fs::path&, const fs::path& link, const fs::path& target) {
         fs::create_symlink(fs::path("..") / "dotfiles" / target.filename(), link);
       },
       true},
      {"link to a link",
       [](const fs::path& dir, const fs::path& link, const fs::path& target) {
         fs::create_symlink(target, dir / "middle");
         fs::create_symlink(dir / "middle", link);
       },
       true},
      {"dangling link",
       [](const fs::path&, const fs::path& link, const fs::path& target) {
         fs::create_symlink(target, link);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    velto::testing::TempDir dir;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "dotfiles");
    const fs::path target = dir / "dotfiles" / "settings.json";
    const fs::path link = dir / "config" / "settings.json";
    // An existing target gets 0640, so the later mode check shows that write_user_file keeps the
    // existing mode while a new target gets 0600.
    if (c.target_exists) {
      write_file_atomic(target, "old", 0640);
    }
    c.link(dir.path(), link, target);

    write_user_file(link, "new");
    // The link stays a link, and with only the target left in dotfiles, no temp file remains
    // there.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file_if_exists(target), "new");
    EXPECT_EQ(velto::testing::mode_of(target), c.target_exists ? 0640u : 0600u);
    EXPECT_EQ(entries_in(dir / "dotfiles"), 1u) << "no temp file left";
  }
}

TEST(SafeFile, UserFileModeAlwaysSetsTheModeGiven) {
  velto::testing::TempDir dir;
  write_file_atomic(dir / "target", "old", 0644);
  fs::create_symlink(dir / "target", dir / "credentials");
  // FileMode::always puts 0600 on the existing 0644 target, where the default would keep the
  // target's mode.
  write_user_file(dir / "credentials", "secret", 0600, FileMode::always);
  EXPECT_TRUE(fs::is_symlink(dir / "credentials"));
  EXPECT_EQ(velto::testing::mode_of(dir / "target"), 0600u);
}

TEST(SafeFile, NotAFileAtAPathIsRefusedAtOnceAndLeftAsItIs) {
  // Each planted non-file must make a read fail, naming the path and saying not a regular file.
  // Writes are checked only where c.ours is set. In every case nothing may be left behind: no temp
  // file, and still no regular file at the path.
  for (const auto& c : velto::testing::not_a_file_cases) {
    SCOPED_TRACE(c.label);
    velto::testing::TempDir dir;
    const fs::path path = dir / "settings.json";
    c.plant(path);
    const std::string read = error_of([&] { read_file_if_exists(path); });
    EXPECT_TRUE(read.starts_with("reading " + path.string() + ": ")) << read;
    EXPECT_NE(read.find("not a regular file"), std::string::npos) << read;
    if (c.ours) {
      const std::string written = error_of([&] { write_user_file(path, "x"); });
      EXPECT_TRUE(written.starts_with("writing " + path.string() + ": ")) << written;
      EXPECT_NE(written.find("not a regular file"), std::string::npos) << written;
    }
    EXPECT_EQ(temp_files_in(dir.path()), 0u);
    EXPECT_FALSE(fs::is_regular_file(path));
  }
}

TEST(SafeFile, LinkLoopIsAnError) {
  velto::testing::TempDir dir;
  // a and b point at each other, so resolving fails with the system's ELOOP message.
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  EXPECT_EQ(error_of([&] { write_user_file(dir / "a", "x"); }),
            "writing " + (dir / "a").string() + ": Too many levels of symbolic links");
}

TEST(SafeFile, ReadStopsAtTheSizeCap) {
  velto::testing::TempDir dir;
  write_file_atomic(dir / "f", std::string(11, 'x'));
  // The cap is inclusive: 11 bytes read with a cap of 11, and a cap of 10 fails.
  EXPECT_EQ(read_file_if_exists(dir / "f", 11), std::string(11, 'x'));
  EXPECT_EQ(error_of([&] { read_file_if_exists(dir / "f", 10); }),
            "reading " + (dir / "f").string() + ": larger than 10 bytes");
}

TEST(SafeFile, RegularFileWriteRefusesLinksAndSpecialFiles) {
  velto::testing::TempDir dir;
  write_file_atomic(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "link.vxl");
  velto::testing::make_fifo(dir / "fifo.vxl");
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"link.vxl", "is a symbolic link; refusing to replace it"},
      {"fifo.vxl", "is a FIFO; refusing to replace it"},
  };
  for (const auto& c : cases) {
    // Unlike write_user_file, this writer neither follows nor replaces a link or a FIFO, and its
    // message names the kind it found.
    EXPECT_EQ(error_of([&] { velto::util::write_regular_file_atomic(dir / c.name, "new"); }),
              "writing " + (dir / c.name).string() + ": " + c.error);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.vxl"));
  EXPECT_EQ(read_file_if_exists(dir / "elsewhere"), "untouched");

  velto::util::write_regular_file_atomic(dir / "plain.vxl", "one");
  velto::util::write_regular_file_atomic(dir / "plain.vxl", "two");  // a file is replaced
  EXPECT_EQ(read_file_if_exists(dir / "plain.vxl"), "two");
}

// Inside a directory a sandboxed shell can write: links and FIFOs there are replaced on a
// write and refused on a read, at once.
TEST(SafeFileAt, WritesReplaceWhatIsThereAndReadsRefuseAnythingButAFile) {
  velto::testing::TempDir dir;
  velto::testing::TempDir outside;
  velto::testing::write_file(outside / "victim", "untouched");
  // Every _at call below resolves its name against this directory descriptor.
  const auto fd = velto::util::open_directory(dir.path());
  for (const auto& c : velto::testing::not_a_file_cases) {
    if (!c.ours) continue;
    SCOPED_TRACE(c.label);
    // Clears the file left by the previous case, since each write leaves a regular file at f.
    fs::remove(dir / "f");
    c.plant(dir / "f");
    // The read refuses the planted entry, while the write replaces it with a regular file of mode
    // 0644.
    EXPECT_THROW(velto::util::read_file_at(fd.get(), dir.path(), "f", 100), velto::Error);
    velto::util::write_file_at(fd.get(), dir.path(), "f", "new", 0644);
    EXPECT_EQ(velto::testing::read_all(dir / "f"), "new");
    EXPECT_EQ(velto::testing::mode_of(dir / "f"), 0644u);
  }
  fs::remove(dir / "f");
  // A link to a file outside: the read refuses it, and the write replaces the link without
  // touching victim.
  fs::create_symlink(outside / "victim", dir / "f");
  EXPECT_THROW(velto::util::read_file_at(fd.get(), dir.path(), "f", 100), velto::Error);
  velto::util::write_file_at(fd.get(), dir.path(), "f", "new", 0755);
  EXPECT_EQ(velto::testing::read_all(outside / "victim"), "untouched");
  EXPECT_EQ(velto::testing::mode_of(dir / "f"), 0755u);
  // Once f is a regular file it reads back; a missing name gives nullopt, and a cap of 2 below the
  // 3-byte content throws.
  EXPECT_EQ(velto::util::read_file_at(fd.get(), dir.path(), "f", 100), "new");
  EXPECT_EQ(velto::util::read_file_at(fd.get(), dir.path(), "missing", 100), std::nullopt);
  EXPECT_THROW(velto::util::read_file_at(fd.get(), dir.path(), "f", 2), velto::Error);

  // A link in place of a subdirectory is refused, not entered.
  fs::create_directory_symlink(outside.path(), dir / "sub");
  EXPECT_THROW(velto::util::open_subdirectory(fd.get(), dir.path(), "sub"), velto::Error);
  // open_directory likewise refuses a path whose last component is a link.
  EXPECT_THROW(velto::util::open_directory(dir / "sub"), velto::Error);
}

/*
 * Exercises extract_binary, which unpacks an archive built in memory by the testing::tar_gz and
 * testing::zip helpers and returns the bytes of the velto program chosen for a platform key. The
 * darwin key below reads a tar.gz and matches an entry whose final path component is velto, while
 * Windows keys read a zip and match velto.exe. Options passed as a third argument set limits on
 * the unpacked total and on the program's size. extract_binary_from_fd reads the same kind of
 * archive through a descriptor.
 */
#include "update/archive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/archives.hpp"
#include "support/error_of.hpp"
#include "util/fd.hpp"

namespace velto::update {
namespace {

using testing::ArchiveEntry;
using testing::error_of;
using Kind = testing::ArchiveEntry::Kind;

// A darwin key, so the tar.gz reader is used; the zip test passes its own keys.
constexpr std::string_view key = "x86_64-apple-darwin";

TEST(ExtractBinary, TakesTheFirstRegularFileNamedVeltoFromATarGz) {
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    std::string expected;
  };
  // Two 180-character directories plus /velto make a 367-byte path, longer than the name and
  // prefix fields of a basic tar header can hold together, so the reader's long-name handling is
  // exercised.
  const std::string long_dir(180, 'd');
  // Entries are listed in archive order and the expected text is the first match's contents.
  // velto-bin and velto/x show that only the whole final component counts, and a top-level velto
  // after dist/velto does not win over it.
  const Case cases[] = {
      {"at the top", {{"README", "read me"}, {"velto", "program"}}, "program"},
      {"in a directory", {{"dist/velto", "program"}, {"velto", "second"}}, "program"},
      {"below a long path", {{long_dir + "/" + long_dir + "/velto", "program"}}, "program"},
      {"inside a directory named velto",
       {{"velto/", "", Kind::directory}, {"velto/velto", "program"}},
       "program"},
      {"after look-alikes", {{"velto-bin", "no"}, {"velto/x", "no"}, {"dist/velto", "yes"}}, "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract_binary(testing::tar_gz(c.entries), key), c.expected);
  }
}

TEST(ExtractBinary, RefusesAnEntryThatIsNotARegularFileAndSaysWhenNoneMatches) {
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    const char* error;
  };
  // A link that matches fails at once instead of being skipped, even with a regular velto after
  // it, as the symlink case shows.
  const Case cases[] = {
      {"only velto-bin", {{"velto-bin", "program"}}, "velto binary not found in archive"},
      {"empty archive", {}, "velto binary not found in archive"},
      {"a symbolic link",
       {{"dist/velto", "", Kind::symlink, "/bin/sh"}, {"velto", "program"}},
       "archive entry dist/velto is a symbolic link, not a regular file"},
      {"a hard link",
       {{"other", "program"}, {"velto", "", Kind::hardlink, "other"}},
       "archive entry velto is a hard link, not a regular file"},
      {"a name with a control character",
       {{"dist\x1b[2J/velto", "", Kind::symlink, "x"}},
       "archive entry dist\\x1b[2J/velto is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { extract_binary(testing::tar_gz(c.entries), key); }), c.error);
  }
}

TEST(ExtractBinary, ADamagedArchiveFailsWithTheReadersError) {
  // Halving this archive cuts it before the entry's end, giving a truncated stream rather than an
  // empty one.
  const std::string archive = testing::tar_gz({{"velto", std::string(100000, 'x')}});
  // Arbitrary text and an empty input; any non-empty error passes, since its wording comes from
  // the archive reader.
  const char* const damaged[] = {"not an archive", ""};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(error_of([&] { extract_binary(text, key); }).empty());
  }
  const std::string truncated = archive.substr(0, archive.size() / 2);
  EXPECT_FALSE(error_of([&] { extract_binary(truncated, key); }).empty());
}

TEST(ExtractBinary, StopsAtItsLimits) {
  // The 1 MiB of zero padding comes before velto, so an unpacked_bytes limit of 512 * 1024 =
  // 524288 trips while the padding is read. An executable_bytes limit of 4095, one below the
  // program's 4096 bytes, trips on velto itself.
  const std::string archive =
      testing::tar_gz({{"padding", std::string(1 << 20, '\0')}, {"velto", std::string(4096, 'x')}});
  EXPECT_EQ(extract_binary(archive, key).size(), 4096u);
  EXPECT_EQ(error_of([&] { extract_binary(archive, key, {.executable_bytes = 4095}); }),
            "velto binary in archive is larger than 4095 bytes");
  EXPECT_EQ(error_of([&] { extract_binary(archive, key, {.unpacked_bytes = 512 * 1024}); }),
            "archive unpacks to more than 524288 bytes");
}

TEST(ExtractBinary, WindowsKeysReadAZipByItsEntryName) {
  // bin/velto.exe comes before the top-level velto.exe and is the one returned, so the first
  // matching entry wins here too.
  const std::string archive =
      testing::zip({{"README", "x"}, {"bin/velto.exe", "program"}, {"velto.exe", "second"}});
  EXPECT_EQ(extract_binary(archive, "x86_64-pc-windows-msvc"), "program");
  EXPECT_EQ(error_of([&] {
              extract_binary(testing::zip({{"velto", "x"}}), "windows");
            }),
            "velto.exe not found in archive");
  EXPECT_EQ(
      error_of([&] {
        extract_binary(testing::zip({{"velto.exe", "", Kind::symlink, "/bin/sh"}}), "windows");
      }),
      "archive entry velto.exe is a symbolic link, not a regular file");
  // Zip reader failures carry the prefix invalid zip archive: followed by the reader's own text.
  EXPECT_TRUE(error_of([&] {
                extract_binary("not a zip", "windows");
              }).starts_with("invalid zip archive: "));
  // A tar.gz is no zip.
  EXPECT_FALSE(error_of([&] {
                 extract_binary(testing::tar_gz({{"velto.exe", "x"}}), "windows");
               }).empty());
}

TEST(ExtractBinary, ReadsFromTheStartOfAFile) {
  const std::string archive = testing::tar_gz({{"velto", "program"}});
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // dup gives a descriptor for OwnedFd to own, so the temporary file stays open after fclose.
  util::OwnedFd fd(::dup(fileno(file)));
  std::fclose(file);
  // The write leaves the file offset at the end, so extract_binary_from_fd must read from offset
  // zero rather than from the current position.
  ASSERT_EQ(::write(fd.get(), archive.data(), archive.size()),
            static_cast<ssize_t>(archive.size()));
  EXPECT_EQ(extract_binary_from_fd(fd.get(), key), "program");
}

}  // namespace
}  // namespace velto::update

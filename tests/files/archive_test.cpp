// Which tool lists which archive, and the argv it gets: no shell ever sees the path.
#include "files/detail/archive.hpp"

#include <gtest/gtest.h>

namespace velto::files {
namespace {

using Tool = std::vector<std::string>;

// Single extensions are compared lower-cased. Bare .bz2 and .xz get their own refusal, while any
// other unknown extension is named in the message. No extension, a name whose only dot leads it,
// and a name that is not UTF-8 all report just "."; a trailing slash is ignored.
TEST(ArchiveTool, FollowsTheExtensionLowerCasedAndTheNameAsWritten) {
  struct Case {
    const char* path;
    std::variant<ArchiveTool, ArchiveRefusal> expected;
  };
  const auto tool = [](Tool argv) { return ArchiveTool{std::move(argv)}; };
  const auto refused = [](const char* text) { return ArchiveRefusal{text}; };
  const Case cases[] = {
      {"/a/photos.zip", tool({"unzip", "-l"})},
      {"/a/PHOTOS.ZIP", tool({"unzip", "-l"})},
      {"/a/x.tar", tool({"tar", "-tf"})},
      {"/a/x.tgz", tool({"tar", "-tzf"})},
      {"/a/X.TGZ", tool({"tar", "-tzf"})},
      {"/a/backup.tar.gz", tool({"tar", "-tzf"})},
      {"/a/BACKUP.TAR.GZ", tool({"gzip", "-l"})},  // the extension is lowered, the name test not
      {"/a/notes.gz", tool({"gzip", "-l"})},
      {"/a/x.tar.bz2", tool({"tar", "-tjf"})},
      {"/a/x.tar.xz", tool({"tar", "-tJf"})},
      {"/a/data.bz2", refused("Unsupported archive format")},
      {"/a/data.xz", refused("Unsupported archive format")},
      {"/a/photo.png", refused("Not a supported archive format: .png")},
      {"/a/README", refused("Not a supported archive format: .")},
      {"/a/.zip", refused("Not a supported archive format: .")},  // a leading dot is no extension
      {"/a/x.zip/", tool({"unzip", "-l"})},
      {"/a/\xff.\xfezip", refused("Not a supported archive format: .")},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The variant must match in both its alternative and its contents.
    EXPECT_EQ(archive_tool(c.path), c.expected);
  }
}

// listing_argv appends the path as one argv element with no quoting, since no shell reads it. A
// path that starts with '-' gets "./" in front, so the tool cannot take it as an option; a '-' at
// the start of a later component is left alone.
TEST(ArchiveTool, ThePathIsOneArgumentAndNeverReadsAsAnOption) {
  const ArchiveTool zip{{"unzip", "-l"}};
  EXPECT_EQ(listing_argv(zip, "/w/$(touch pwned) \"q\" `b`.zip"),
            (Tool{"unzip", "-l", "/w/$(touch pwned) \"q\" `b`.zip"}));
  EXPECT_EQ(listing_argv(zip, "-x.zip"), (Tool{"unzip", "-l", "./-x.zip"}));
  EXPECT_EQ(listing_argv(zip, "a/-x.zip"), (Tool{"unzip", "-l", "a/-x.zip"}));
}

}  // namespace
}  // namespace velto::files

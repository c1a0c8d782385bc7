// Directory listings for the viewer's file panel, against real temporary trees.
#include "files/list_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/allow_list.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/temp_dir.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

pb::FileListResponse list(const std::string& path,
                          const std::optional<fs::path>& sandbox = std::nullopt) {
  // Every request carries id 5, which the answer must echo; an answer with an error must hold no
  // entries.
  pb::FileListRequest r;
  r.set_request_id(5);
  r.set_path(path);
  auto answer = list_dir(r, sandbox);
  EXPECT_EQ(answer.request_id(), 5u);
  if (!answer.error().empty()) {
    EXPECT_EQ(answer.entries_size(), 0);
  }
  return answer;
}

// "name d|f size" per entry, in the order sent.
std::vector<std::string> shown(const pb::FileListResponse& r) {
  std::vector<std::string> out;
  // Directory sizes are printed too, though the tests match directory lines only by prefix.
  for (const auto& e : r.entries()) {
    out.push_back(e.name() + (e.is_dir() ? " d " : " f ") + std::to_string(e.size()));
  }
  return out;
}

// Directories come first, then files, each group ordered by name. Hidden entries are listed, and
// nothing from inside c is.
TEST(DirectoryListing, NamesKindsAndSizesWithDirectoriesFirst) {
  TempDir dir;
  write_file(dir / "b.txt", "12345");
  write_file(dir / "A", "");
  fs::create_directory(dir / ".git");
  fs::create_directory(dir / "c");
  write_file(dir / "c" / "deeper", "not listed");
  write_file(dir / ".hidden", "xy");
  // The link is not followed: it appears among the files, not as a directory.
  fs::create_symlink(dir / "c", dir / "link-to-c");
  const auto answer = list(dir.path().string());
  EXPECT_EQ(answer.error(), "");
  const auto link_size = fs::path(dir / "c").string().size();  // a link's own size
  const auto entries = shown(answer);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(entries[0].starts_with(".git d ")) << entries[0];
  EXPECT_TRUE(entries[1].starts_with("c d ")) << entries[1];
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 2, entries.end()),
            (std::vector<std::string>{".hidden f 2", "A f 0", "b.txt f 5",
                                      "link-to-c f " + std::to_string(link_size)}));
}

// A FIFO is reported as not a directory, just like a regular file, and an empty directory is no
// error.
TEST(DirectoryListing, EmptyMissingAndNotADirectory) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  write_file(dir / "file", "x");
  testing::make_fifo(dir / "fifo");
  const auto empty = list((dir / "empty").string());
  EXPECT_EQ(empty.error(), "");
  EXPECT_EQ(empty.entries_size(), 0);
  EXPECT_EQ(list((dir / "missing").string()).error(),
            "Failed to list directory: No such file or directory");
  EXPECT_EQ(list((dir / "file").string()).error(), "Failed to list directory: Not a directory");
  EXPECT_EQ(list((dir / "fifo").string()).error(), "Failed to list directory: Not a directory");
  // Cut at the NUL, the path would name the directory above.
  EXPECT_EQ(list((dir / "empty").string() + std::string("\0/..", 4)).error(),
            "Failed to list directory: not a usable path: it holds a NUL byte");
}

// Relative, "." and empty paths are resolved against the working directory at the time of the
// call.
TEST(DirectoryListing, DotEmptyAndRelativePathsStartAtTheCurrentDirectory) {
  TempDir dir;
  write_file(dir / "top", "1");
  write_file(dir / "sub" / "inner", "22");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto dot = list(".");
  const auto empty = list("");
  const auto sub = list("sub");
  // The working directory is restored before any ASSERT can return early and leave later tests
  // running inside the temporary directory.
  fs::current_path(before);
  ASSERT_EQ(dot.entries_size(), 2);
  EXPECT_EQ(dot.entries(0).name(), "sub");
  // The result matches the listing by absolute path. "sub" sorts before the file "top" because
  // directories come first.
  EXPECT_EQ(shown(dot), shown(list(dir.path().string())));
  EXPECT_EQ(shown(empty), shown(dot));
  EXPECT_EQ(shown(sub), std::vector<std::string>{"inner f 2"});
}

// sort_entries puts directories first, then compares names without regard to case. It keeps the
// input order among names that differ only in case, so README, Readme and readme stay as given,
// and Y sorts before z.
TEST(DirectoryListing, SortingKeepsTheReadOrderAmongEqualNames) {
  auto entry = [](std::string name, bool is_dir) {
    pb::FileEntry e;
    e.set_name(std::move(name));
    e.set_is_dir(is_dir);
    return e;
  };
  std::vector<pb::FileEntry> entries = {
      entry("b", false), entry("README", false), entry("ab", false),     entry("Readme", false),
      entry("a", false), entry("z", true),       entry("readme", false), entry("Y", true)};
  sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Y", "z", "a", "ab", "b", "README", "Readme", "readme"}));
}

TEST(DirectoryListing, ASandboxedSessionListsOnlyItsWorkspaceAndAllowedPaths) {
  // IsolatedHome keeps the saved sandbox config out of the real home.
  testing::IsolatedHome home(testing::IsolatedHome::Dirs::created);
  TempDir dir;
  write_file(dir / "ws" / "in", "");
  write_file(dir / "allowed" / "extra", "");
  write_file(dir / "outside" / "secret", "");
  fs::create_symlink(dir / "outside", dir / "ws" / "out");
  sandbox::SandboxConfig config;
  config.add_ro(dir / "allowed");
  ASSERT_EQ(config.save(), std::nullopt);
  const fs::path ws = dir / "ws";
  const std::string refused =
      "Failed to list directory: outside the sandbox's workspace and allowed paths";

  // The link "out" is listed as a file with its own size, even though what it points to is
  // refused.
  EXPECT_EQ(shown(list(ws.string(), ws)),
            (std::vector<std::string>{
                "in f 0", "out f " + std::to_string((dir / "outside").string().size())}));
  EXPECT_EQ(shown(list((dir / "allowed").string(), ws)), std::vector<std::string>{"extra f 0"});
  // Each of these gets the same refusal: outside, reached through the link, through "..", the
  // root, or missing. A missing path gets the refusal rather than "No such file", so the sandbox
  // check decides before existence matters.
  for (const fs::path& p :
       {dir / "outside", ws / "out", ws / "..", fs::path("/"), dir / "nowhere"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(list(p.string(), ws).error(), refused);
  }
}

TEST(DirectoryListing, AnAllowedPathTheShellSwappedForALinkIsNotListed) {
  testing::IsolatedHome home(testing::IsolatedHome::Dirs::created);
  TempDir dir;
  const fs::path ws = dir / "ws";
  write_file(ws / "sub" / "own", "");
  write_file(dir / "outside" / "secret", "");
  write_file(dir / "elsewhere" / "far", "");
  fs::create_symlink(dir / "elsewhere", dir / "to-elsewhere");
  sandbox::SandboxConfig config;
  config.add_ro(ws / "sub");
  // A link where the shell cannot write: a stored entry is canonical, so this one now leads
  // elsewhere than what was allowed, and grants nothing, as in the sandbox.
  config.add_ro(dir / "to-elsewhere");
  ASSERT_EQ(config.save(), std::nullopt);
  // The shell's move: the allowed directory of its workspace becomes a link out.
  fs::rename(ws / "sub", ws / "sub-old");
  fs::create_symlink(dir / "outside", ws / "sub");
  const std::string refused =
      "Failed to list directory: outside the sandbox's workspace and allowed paths";

  for (const fs::path& p : {ws / "sub", dir / "outside"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(list(p.string(), ws).error(), refused);
  }
  EXPECT_EQ(shown(list((ws / "sub-old").string(), ws)), std::vector<std::string>{"own f 0"});
  EXPECT_EQ(list((dir / "to-elsewhere").string(), ws).error(), refused);
}

}  // namespace
}  // namespace velto::files

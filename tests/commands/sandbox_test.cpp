// `velto sandbox allow|deny|list` and `--sandbox-allow`, against a temporary HOME.
#include "commands/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sandbox/allow_list.hpp"
#include "support/binary_home.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace velto::commands {
namespace {

using velto::testing::read_all;
namespace fs = std::filesystem;
using sandbox::SandboxConfig;

// Expected check and info marks exactly as the command prints them, colour escapes included.
const std::string check = "\x1b[32m\u2713\x1b[0m";
const std::string info = "\x1b[38;5;8m\u2139\x1b[0m";

// The two-line success message; access is "read-only" or "read-write", and path is the form the
// command stored.
std::string allowed(std::string_view access, const std::string& path) {
  return "  " + check + "  Allowed " + std::string(access) + " access to " + path + "\n  " + info +
         "  Takes effect on next sandbox session.\n\n";
}

// The success message printed by sandbox_deny.
std::string removed(const std::string& path) {
  return "  " + check + "  Removed " + path + " from sandbox allow-list.\n\n";
}

class SandboxCommandTest : public ::testing::Test {
 protected:
  velto::testing::TempDir home;
  // HOME points at the temp dir, so the allow-list file at `file` lives inside it.
  velto::testing::ScopedEnv home_env{"HOME", home.path().string()};
  velto::testing::TempDir work;
  std::string dir;  // an existing directory, canonical
  fs::path file = home / ".config" / "velto" / "sandbox_paths.json";
  std::ostringstream out;

  // Canonical so expectations match the resolved form the command stores, even if the temp dir
  // sits behind a symlink.
  void SetUp() override { dir = fs::canonical(work.path()).string(); }

  // Returns the output so far and empties it, so each step's message is checked on its own.
  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

TEST_F(SandboxCommandTest, AllowTwiceKeepsOneReadOnlyEntry) {
  // false asks for read-only access.
  sandbox_allow(dir, false, out);
  EXPECT_EQ(take(), allowed("read-only", dir));
  // A trailing slash names the same entry: the message and the saved list still show one path.
  sandbox_allow(dir + "/", false, out);
  EXPECT_EQ(take(), allowed("read-only", dir));
  // SandboxConfig lists read-only paths first, then read-write ones.
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{dir}, {}}));
}

TEST_F(SandboxCommandTest, AllowResolvesExistingPathsAndKeepsOthersAsTyped) {
  const fs::path previous = fs::current_path();
  fs::create_directory(work / "real");
  fs::create_directory_symlink(work / "real", work / "link");
  fs::current_path(work.path());
  // "." resolves to the canonical working directory.
  sandbox_allow(".", false, out);
  EXPECT_EQ(take(), allowed("read-only", dir));
  // A symlink is stored as its resolved target, and true asks for read-write.
  sandbox_allow("link", true, out);
  EXPECT_EQ(take(), allowed("read-write", dir + "/real"));
  // A path that does not exist is neither resolved nor made absolute.
  sandbox_allow("does/not/exist", false, out);
  EXPECT_EQ(take(), allowed("read-only", "does/not/exist"));
  fs::current_path(previous);
  // Entries keep the order they were added in.
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{dir, "does/not/exist"}, {dir + "/real"}}));
}

TEST_F(SandboxCommandTest, ReadWriteMovesAndIsNeverDowngraded) {
  sandbox_allow(dir, false, out);
  // Allowing read-write moves the entry out of the read-only list.
  sandbox_allow(dir, true, out);
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{}, {dir}}));
  take();
  // A later read-only request leaves the read-write entry as it is.
  sandbox_allow(dir, false, out);
  EXPECT_EQ(take(), allowed("read-only", dir));  // the line says read-only all the same
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{}, {dir}}));
}

TEST_F(SandboxCommandTest, DenyRemovesFromBothListsAndAlwaysSaves) {
  // save returns nullopt on success; dir appears in both lists, once with a doubled slash.
  ASSERT_EQ((SandboxConfig{{"/a", dir, "/b"}, {dir + "//", "/c"}}).save(), std::nullopt);
  // Deny removes every form of the path from both lists and keeps the other entries in order.
  sandbox_deny(dir, out);
  EXPECT_EQ(take(), removed(dir));
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{"/a", "/b"}, {"/c"}}));

  // With the file gone, denying a path that was never listed still reports the removal and writes
  // a file with two empty lists.
  fs::remove(file);
  sandbox_deny("/nowhere", out);
  EXPECT_EQ(take(), removed("/nowhere"));
  EXPECT_EQ(read_all(file), "{\n  \"allowed_ro\": [],\n  \"allowed_rw\": []\n}");
}

TEST_F(SandboxCommandTest, List) {
  std::ostringstream err;
  // An empty allow-list prints a hint on how to add paths.
  sandbox_list(out, err);
  EXPECT_EQ(take(),
            "  No paths in sandbox allow-list.\n"
            "  Use \x1b[36m`velto sandbox allow <path>`\x1b[0m to add paths.\n"
            "\n");

  ASSERT_EQ((SandboxConfig{{}, {"/w1", "/w2"}}).save(), std::nullopt);
  sandbox_list(out, err);
  // Only lists with entries get a heading, so no Read-only heading appears here.
  EXPECT_EQ(take(), "  \x1b[32mRead-write\x1b[0m:\n    /w1\n    /w2\n\n");

  // A path a viewer asked for cannot drive the terminal.
  ASSERT_EQ((SandboxConfig{{"/r", "/x\x1b[2J"}, {"/w"}}).save(), std::nullopt);
  sandbox_list(out, err);
  // The escape byte in a saved path is printed as the text \x1b.
  EXPECT_EQ(take(),
            "  \x1b[32mRead-only\x1b[0m:\n    /r\n    /x\\x1b[2J\n"
            "  \x1b[32mRead-write\x1b[0m:\n    /w\n\n");
  EXPECT_EQ(err.str(), "");
}

// An entry no sandboxed shell gets (written into the file by hand, or a place that became
// protected) is listed with the reason.
TEST_F(SandboxCommandTest, ListMarksEntriesNoShellGets) {
  // Canonical so the path matches what the command compares against.
  const std::string home_dir = fs::canonical(home.path()).string();
  // Readable, never writable: marked in the list that holds it for writing alone.
  const std::string hidden = home_dir + "/.config/tool";
  fs::create_directories(hidden);
  // home_dir is read-only, while hidden is in both lists.
  ASSERT_EQ((SandboxConfig{{dir, home_dir, hidden}, {hidden}}).save(), std::nullopt);
  std::ostringstream err;
  sandbox_list(out, err);
  const std::string listed = take();
  const std::string marked = "  \x1b[38;5;8m(not given to sandboxed shells: ";
  EXPECT_NE(listed.find("    " + dir + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("    " + home_dir + marked), std::string::npos) << listed;
  // hidden ends its line in the read-only list, so it is unmarked there.
  EXPECT_NE(listed.find("    " + hidden + "\n  \x1b[32mRead-write"), std::string::npos) << listed;
  // In the read-write list, hidden carries the mark.
  EXPECT_NE(listed.find("Read-write\x1b[0m:\n    " + hidden + marked), std::string::npos) << listed;
  EXPECT_EQ(err.str(), "");
}

TEST_F(SandboxCommandTest, FailuresPrintNothingAndLeaveTheFile) {
  // A repeated key makes the file unreadable as an allow-list.
  const std::string damaged = R"({"allowed_ro": ["/a"], "allowed_ro": ["/b"]})";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << damaged;
  // allow and deny throw before printing and never overwrite the damaged file.
  EXPECT_THROW(sandbox_allow(dir, false, out), Error);
  EXPECT_THROW(sandbox_deny("/a", out), Error);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(read_all(file), damaged);

  // `list` reads it as empty and never fails, but says why.
  std::ostringstream err;
  EXPECT_NO_THROW(sandbox_list(out, err));
  EXPECT_TRUE(take().starts_with("  No paths in sandbox allow-list.\n"));
  // The warning names the file and the parse error.
  EXPECT_EQ(err.str(), "warning: reading sandbox allow-list " + file.string() +
                           ": duplicate key \"allowed_ro\"\n");

  unsetenv("HOME");
  try {
    sandbox_allow(dir, false, out);
    FAIL() << "saving without HOME must fail";
  } catch (const Error& e) {
    // what() holds only the outermost message, with no chained cause.
    EXPECT_STREQ(e.what(), "could not determine config path");
  }
  // deny also needs the config path and fails the same way.
  EXPECT_THROW(sandbox_deny(dir, out), Error);
  EXPECT_EQ(take(), "");
}

// What no sandboxed shell may ever get (sandbox/never_allowed_test.cpp has the rule) is refused
// with its reason, and nothing is printed or saved.
TEST_F(SandboxCommandTest, AllowRefusesWhatNoSandboxedShellMayGet) {
  // The directory is created so the refusal does not rest on the path being absent.
  fs::create_directories(home / ".ssh");
  struct Case {
    fs::path path;
    bool rw;
    std::string why;
  };
  const Case cases[] = {
      {home / ".ssh", false, "keys and credentials are never allowed: SSH keys"},
      {std::string(5000, 'a'), false, "the path is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string().substr(0, 64));
    try {
      sandbox_allow(c.path, c.rw, out);
      ADD_FAILURE() << "allowed";
    } catch (const Error& e) {
      // Everything up to the first ": " is outer context; only the reason after it is compared.
      EXPECT_EQ(error_chain(e).substr(error_chain(e).find(": ") + 2), c.why);
    }
  }
  EXPECT_EQ(take(), "");
  // A refused request never creates the allow-list file.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SandboxCommandTest, SessionAllowPathsAreAddedReadOnlyAndSavedOnce) {
  std::ostringstream err;
  ASSERT_EQ((SandboxConfig{{}, {dir}}).save(), std::nullopt);
  // work/. resolves to dir, which is already read-write and stays there; the two /not/there forms
  // collapse into one entry; home is refused with a warning while the rest are still saved.
  add_sandbox_allow_paths({work / ".", "/not/there", "/not/there/", home.path()}, err);
  EXPECT_EQ(err.str(), "warning: " + home.path().string() +
                           " cannot be allowed: the home directory and the directories above it "
                           "are never allowed\n");
  err.str("");
  // The read-write entry is kept, and one read-only entry is added.
  EXPECT_EQ(SandboxConfig::load(), (SandboxConfig{{"/not/there"}, {dir}}));

  unsetenv("HOME");
  // Without HOME, the save failure becomes a warning on err, not an exception.
  add_sandbox_allow_paths({"/p"}, err);
  EXPECT_EQ(err.str(), "warning: could not save sandbox config: could not determine config path\n");
}

}  // namespace
}  // namespace velto::commands

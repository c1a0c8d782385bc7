// bubblewrap's view of a sandboxed shell, and which layer a session's sandboxed shells get on
// this system, found from a PATH value.
#include "sandbox/bwrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "sandbox/apply.hpp"
#include "support/binary_home.hpp"
#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::sandbox {
namespace {

namespace fs = std::filesystem;

// One mount of bwrap's command line: its option and the path in the view.
struct ViewMount {
  // The bwrap option as written on the command line, such as "--bind-try" or "--tmpfs".
  std::string option;
  // The destination inside the shell's view, never the host source, so two mounts compare by where
  // the shell sees them.
  fs::path at;
};

// Starts at index 1 to skip the bwrap program itself and stops at "--", after which the command to
// run follows. Each option's arguments are stepped over so none of them is read as an option.
// args.at throws if a mount option lacks its arguments, which fails the test instead of reading
// past the end.
std::vector<ViewMount> mounts_of(const std::vector<std::string>& args) {
  std::vector<ViewMount> mounts;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& option = args[i];
    // These take one argument that is no new mount: "--perms 0000" qualifies the next --tmpfs, and
    // --remount-ro names a path already mounted. Skipping it keeps that path from counting as a
    // second mount that would change what seen_at reports.
    if (option == "--perms" || option == "--cap-drop" || option == "--remount-ro") {
      ++i;
    } else if (option == "--bind-try" || option == "--ro-bind-try" || option == "--symlink" ||
               option == "--ro-bind" || option == "--bind-fd" || option == "--ro-bind-fd") {
      // Source first, destination second, so the view path is args[i + 2]. For --symlink TARGET
      // PATH that is where the link appears.
      mounts.push_back({option, args.at(i + 2)});
      i += 2;
    } else if (option == "--proc" || option == "--dev" || option == "--tmpfs" ||
               option == "--dir") {
      mounts.push_back({option, args.at(i + 1)});
      ++i;
    }
  }
  return mounts;
}

// Purely lexical, so no link is followed. An equal path gives ".", which counts. Example:
// /r/home/proj/f against /r/home gives "proj/f", which is true; against /r/elsewhere it gives
// "../home/proj/f", which is false. An empty result, as for a relative path against an absolute
// one, is false.
bool beneath_or_at(const fs::path& path, const fs::path& top) {
  const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The option of the mount the shell sees at `path`: the last one at it or above it.
std::string seen_at(const std::vector<ViewMount>& mounts, const fs::path& path) {
  // Stays "nothing" when no mount covers the path, meaning the host's file does not show in the
  // view at all.
  std::string seen = "nothing";
  for (const ViewMount& mount : mounts) {
    // bwrap applies mounts in order and a later one covers an earlier one, so the last covering
    // mount wins, not the deepest one.
    if (beneath_or_at(path, mount.at)) seen = mount.option;
  }
  return seen;
}

// A mount that comes after a mount beneath it would cover that deeper mount. So every pair is
// checked for order, and then each probe checks which option the shell ends up seeing.
TEST(BwrapView, EveryPathIsMountedBeforeWhatLiesBeneathIt) {
  const velto::testing::TempDir temp;
  // Resolved so that the expected paths compare lexically with the command's paths, which
  // beneath_or_at does not resolve.
  const fs::path root = fs::canonical(temp.path());
  const fs::path parent = root / "home";
  const fs::path ws = parent / "proj";
  const fs::path cache = parent / "cache";
  const fs::path docs = parent / "docs";
  const fs::path elsewhere = root / "elsewhere";
  for (const fs::path& dir : {ws, cache, docs, elsewhere}) fs::create_directories(dir);
  // The link lets one case give the workspace through an alias. Its probes expect the real
  // directory bound read-write and the alias shown as a --symlink.
  fs::create_directory_symlink(ws, root / "link");

  struct Probe {
    fs::path path;
    std::string seen;
  };
  struct Case {
    const char* label;
    std::vector<platform::FsRule> shell;
    std::vector<Probe> probes;
  };
  // The expected options: writable places are bound with --bind-try, read-only places with
  // --ro-bind-try.
  const std::string rw = "--bind-try";
  const std::string ro = "--ro-bind-try";
  const Case cases[] = {
      {"a read-only extra holding the workspace",
       shell_rules(ws, {}, {parent}, false),
       {{ws / "f", rw}, {docs / "f", ro}}},
      {"a read-only extra holding a read-write extra",
       shell_rules(elsewhere, {cache}, {parent}, false),
       {{cache / "f", rw}, {docs / "f", ro}, {elsewhere / "f", rw}}},
      {"a read-write extra holding a read-only extra",
       shell_rules(elsewhere, {parent}, {docs}, false),
       {{docs / "f", ro}, {cache / "f", rw}}},
      {"a workspace reached through a link, inside a read-only extra",
       shell_rules(root / "link", {}, {root}, false),
       {{ws / "f", rw}, {root / "link", "--symlink"}, {docs / "f", ro}}},
      {"a read-only extra of the whole file system",
       shell_rules(ws, {}, {"/"}, false),
       {{ws / "f", rw}, {"/usr/bin", ro}, {"/tmp/x", "--tmpfs"}}},
      {"one path both read-write and read-only stays read-only",
       shell_rules(elsewhere, {cache}, {cache}, false),
       {{cache / "f", ro}}},
  };
  // Each case is built against the same system_rules, and only the shell rules vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto mounts = mounts_of(
        bwrap_command("/usr/bin/bwrap", system_rules(), c.shell, BwrapView::allowed_only));
    // Pairs at an equal path are allowed, since a later mount at the same place replaces the
    // earlier one. The last case relies on this, with a read-only bind overriding a read-write
    // bind of the cache.
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      for (std::size_t j = i + 1; j < mounts.size(); ++j) {
        // Example: --ro-bind-try /r/home before --bind-try /r/home/proj passes. In the reverse
        // order the home mount would hide proj's writable bind and the check fails.
        EXPECT_FALSE(beneath_or_at(mounts[i].at, mounts[j].at) && mounts[i].at != mounts[j].at)
            << mounts[j].option << " " << mounts[j].at << " hides the earlier " << mounts[i].option
            << " " << mounts[i].at;
      }
    }
    // The probe's expected option is whatever the last covering mount gives, as traced by seen_at.
    for (const Probe& probe : c.probes) {
      EXPECT_EQ(seen_at(mounts, probe.path), probe.seen) << probe.path;
    }
  }
}

// A hidden place is covered where the view shows the host's tree (a directory by an empty tmpfs
// made read-only, a file by the empty device), after what holds it; not where nothing of the
// host shows anyway.
TEST(BwrapView, HiddenPlacesAreCoveredWhereTheHostShows) {
  // The shell gets its own /tmp tmpfs (see the /tmp/hidden probe), so places under /tmp would be
  // hidden anyway and could not show a cover.
  const auto parent = testing::outside_home_parent();
  if (!parent) GTEST_SKIP() << "no directory outside /tmp";
  const testing::TempDir dir(*parent);
  fs::create_directories(dir / "keys");
  fs::create_directories(dir / "ws");
  // A file and a directory are covered differently, so both kinds are hidden.
  std::ofstream(dir / "token") << "t";
  const std::vector<fs::path> hidden = {dir / "keys", dir / "token", "/tmp/hidden"};
  const auto shell = shell_rules(dir / "ws", {}, {}, false);

  // whole_tree shows the host tree, so the hidden places need covers.
  const auto args =
      bwrap_command("/usr/bin/bwrap", system_rules(), shell, BwrapView::whole_tree, hidden);
  const auto mounts = mounts_of(args);
  EXPECT_EQ(seen_at(mounts, dir / "keys" / "id"), "--tmpfs");
  // The file is covered by a read-only bind whose source is checked below.
  EXPECT_EQ(seen_at(mounts, dir / "token"), "--ro-bind");
  EXPECT_EQ(seen_at(mounts, dir / "ws"), "--bind-try");
  // No separate cover: the tmpfs of /tmp already hides the host's entry.
  EXPECT_EQ(seen_at(mounts, "/tmp/hidden"), "--tmpfs");  // the shell's own /tmp
  const std::string keys = (dir / "keys").string();
  const auto at = std::find(args.begin(), args.end(), keys);
  ASSERT_NE(at, args.end());
  // The exact six arguments around the directory's first mention: an inaccessible tmpfs, then a
  // remount that makes it read-only. at - 3 needs at least three arguments before it, which the
  // --tmpfs window provides.
  EXPECT_EQ(std::vector<std::string>(at - 3, at + 3),
            (std::vector<std::string>{"--perms", "0000", "--tmpfs", keys, "--remount-ro", keys}));
  const auto token = std::find(args.begin(), args.end(), (dir / "token").string());
  ASSERT_NE(token, args.end());
  // The argument before the destination is the bind's source, so the file shows as the empty
  // device.
  EXPECT_EQ(*(token - 1), "/dev/null");

  // Only the rules' paths show: nothing to cover.
  const auto only = mounts_of(
      bwrap_command("/usr/bin/bwrap", system_rules(), shell, BwrapView::allowed_only, hidden));
  // With allowed_only, neither hidden place lies under any rule, so nothing at all shows there.
  EXPECT_EQ(seen_at(only, dir / "keys"), "nothing");
  EXPECT_EQ(seen_at(only, dir / "token"), "nothing");
}

TEST(SandboxLayer, WithoutUsableBubblewrapOnlyAnUnprivilegedUserFallsBackToLandlock) {
  // The user's fallback layer is Landlock, so the expected warnings only hold where it exists.
  if (platform::fs_confinement_unavailable()) GTEST_SKIP() << "no Landlock here";
  testing::FakeCommands none;
  testing::FakeCommands failing;
  // A fake bwrap that exits with status 1 stands in for a bwrap that is found but cannot create
  // namespaces.
  failing.add("bwrap", 1);  // as bwrap does where it may not make namespaces
  // The shared tail of the user's warning. Its ending depends on whether the kernel's Landlock can
  // scope processes: without scopes it adds that signals reach other processes.
  const std::string lacks =
      "): they can still change permissions, owners, timestamps and extended attributes of "
      "files outside the workspace, see other processes and reach sockets by their paths" +
      std::string(platform::confinement_scopes_processes()
                      ? "\n"
                      : ", and signal your other processes (this kernel has no Landlock scopes)\n");
  struct Case {
    std::string path;
    std::string why;
  };
  // Each PATH holds only the fake bin directory, so the first has no bwrap at all and the second
  // has the failing one.
  const Case cases[] = {
      {none.bin().string(), "bwrap not found on PATH"},
      {failing.bin().string(), "bwrap cannot create namespaces here (exit status 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The last argument picks the user, false, or root, true. The user gets a warning and no
    // refusal.
    const SandboxLayer user = choose_sandbox_layer(c.path, std::nullopt, false);
    EXPECT_EQ(user.bwrap, std::nullopt);
    EXPECT_EQ(user.refusal, std::nullopt);
    EXPECT_EQ(user.warning,
              "warning: sandboxed shells are confined by Landlock only (" + c.why + lacks);
    // Root is refused outright rather than falling back, and its warning says the shells will not
    // start.
    const SandboxLayer root = choose_sandbox_layer(c.path, std::nullopt, true);
    EXPECT_EQ(root.bwrap, std::nullopt);
    EXPECT_EQ(root.refusal, "sandboxed shells of root need bubblewrap (" + c.why + ")");
    EXPECT_EQ(root.warning, "warning: sandboxed shells of root need bubblewrap (" + c.why +
                                "): they will not start\n");
  }
}

TEST(SandboxLayer, UsableBubblewrapIsChosenByItsPathAndShowsTheWholeTreeWhereLandlockIs) {
  // The layer should pick the same bwrap that this lookup finds on the standard directories. Where
  // none runs, the test is skipped with the reason.
  const auto found = platform::find_usable_bwrap("/usr/bin:/bin");
  if (!found.path) GTEST_SKIP() << "bubblewrap cannot run here: " << found.why_not;
  const auto program = running_program();
  ASSERT_TRUE(program);
  for (const bool root : {false, true}) {
    // A missing directory first on PATH is passed over, and the result is the same for user and
    // root.
    const SandboxLayer layer = choose_sandbox_layer("/nonexistent:/usr/bin:/bin", program, root);
    EXPECT_EQ(layer.bwrap, found.path);
    EXPECT_EQ(layer.refusal, std::nullopt);
    EXPECT_EQ(layer.warning, std::nullopt);
    // The whole tree shows only where Landlock can confine the shell inside it. Otherwise only the
    // allowed paths are mounted.
    EXPECT_EQ(layer.view, platform::fs_confinement_unavailable() ? BwrapView::allowed_only
                                                                 : BwrapView::whole_tree);
  }
  // Without the program to confine the shell inside, only the allowed paths show.
  EXPECT_EQ(choose_sandbox_layer("/usr/bin:/bin", std::nullopt, false).view,
            BwrapView::allowed_only);
}

}  // namespace
}  // namespace velto::sandbox

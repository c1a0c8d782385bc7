// The runtime directory and the stale sweep, on real directories with set modification times.
#include "shell/runtime_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;

constexpr std::time_t now = 2'000'000'000;
constexpr std::time_t day = stale_after_seconds;

void set_mtime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const fs::path& path) { std::ofstream(path) << "x\n"; }

fs::path runtime_of(const fs::path& temp) {
  return temp / ("velto-runtime-" + std::to_string(::geteuid()));
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(RuntimeDir, IsMadePrivateToItsUserWhateverTheUmask) {
  for (mode_t mask : {mode_t{002}, mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir temp;
    const ScopedUmask umask(mask);
    const fs::path dir = runtime_dir_in(temp.path());
    EXPECT_EQ(dir, fs::canonical(runtime_of(temp.path()) / "shells"));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    // Asked again, the same directory is accepted.
    EXPECT_EQ(runtime_dir_in(temp.path()), dir);
  }
}

TEST(RuntimeDir, RefusesWhatAnotherUserCouldHavePutThere) {
  struct Case {
    const char* label;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* cause;
  };
  const Case cases[] = {
      {"a link to a directory",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, at);
       },
       "not a directory"},
      {"a plain file", [](const fs::path& at, const fs::path&) { write_file(at); },
       "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    c.plant(runtime_of(temp.path()), temp / "elsewhere");
    try {
      runtime_dir_in(temp.path());
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(runtime_of(temp.path()).string()), std::string::npos);
    }
  }
}

// A sandboxed shell may change the mode of what it can reach: the next use makes the runtime
// directory and its parent private again, and the shells' hooks go on working.
TEST(RuntimeDir, ADirectoryOfOursOpenedUpIsMadePrivateAgain) {
  TempDir temp;
  const fs::path dir = runtime_dir_in(temp.path());
  for (const fs::path& opened : {dir, dir.parent_path()}) ::chmod(opened.c_str(), 0777);
  EXPECT_EQ(runtime_dir_in(temp.path()), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
}

// Outside the runtime directory, which every sandboxed shell may write: each shell may write
// its own directory only.
TEST(SidecarDir, IsOnePrivateDirectoryPerRunWithOnePerShellInIt) {
  TempDir temp;
  const ScopedUmask umask(000);
  const fs::path dir = sidecar_dir_in(temp.path(), 4242);
  EXPECT_EQ(dir, temp / "velto-sidecars-4242");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(sidecar_dir_in(temp.path(), 4242), dir);
  EXPECT_NE(sidecar_dir_in(temp.path(), 4243), dir);
  EXPECT_FALSE(present(runtime_of(temp.path())));

  const fs::path shell = shell_sidecar_dir_in(dir, 3);
  EXPECT_EQ(shell, dir / "3");
  EXPECT_EQ(mode_of(shell), 0700u);
  EXPECT_EQ(shell_sidecar_dir_in(dir, 3), shell);
  EXPECT_EQ(shell_sidecar_dir_in(dir, 4), dir / "4");

  // One another process of this user could have planted is refused.
  fs::create_directory(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "velto-sidecars-7");
  EXPECT_THROW(sidecar_dir_in(temp.path(), 7), Error);
  fs::create_directory_symlink(temp / "elsewhere", dir / "5");
  EXPECT_THROW(shell_sidecar_dir_in(dir, 5), Error);
}

TEST(RuntimeDir, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir temp;
  const fs::path dir = runtime_of(temp.path());
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_THROW(runtime_dir_in(temp.path()), Error);
}

TEST(RuntimeDir, FailsWhenTheTemporaryDirectoryIsMissing) {
  TempDir temp;
  EXPECT_THROW(runtime_dir_in(temp / "missing"), Error);
}

// $XDG_RUNTIME_DIR holds the user's places only when it is a real directory of the user's that
// nobody else may write; else they go to the temporary directory.
TEST(RuntimeBase, IsTheUsersRuntimeDirectoryOnlyWhenThatIsPrivate) {
  TempDir temp;
  const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const fs::path own = temp / "own";
  const fs::path open = temp / "open";
  fs::create_directory(own);
  fs::create_directory(open);
  fs::permissions(own, fs::perms::owner_all);
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(own, temp / "link");
  write_file(temp / "file");
  const struct {
    std::optional<std::string> value;
    fs::path base;
  } cases[] = {
      {own.string(), own},
      {std::nullopt, temp.path()},
      {"", temp.path()},
      {"relative", temp.path()},
      {(temp / "missing").string(), temp.path()},
      {(temp / "file").string(), temp.path()},
      {(temp / "link").string(), temp.path()},
      {open.string(), temp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(runtime_base_dir(), c.base);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", own.string());
    EXPECT_EQ(runtime_base_dir(), temp.path()) << "another user's";
  }
}

// The sweep looks where hooks directories are made now (the runtime base) and where runs with
// another environment made theirs, each directory once.
TEST(Sweep, ListsTheRuntimeBaseThenTheTemporaryDirectories) {
  TempDir runtime, temp;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  {
    const testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    EXPECT_EQ(sweep_temp_dirs(), (std::vector<fs::path>{runtime.path(), temp.path(), "/tmp"}));
  }
  const testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  const testing::ScopedEnv tmpdir("TMPDIR", "/tmp");
  EXPECT_EQ(sweep_temp_dirs(), std::vector<fs::path>{"/tmp"});
}

TEST(Staleness, CountsWholeDaysAndNeverTheFuture) {
  EXPECT_FALSE(is_stale(now - day + 1, now));
  EXPECT_TRUE(is_stale(now - day, now));
  EXPECT_TRUE(is_stale(now - 10 * day, now));
  EXPECT_FALSE(is_stale(now + 5, now));
}

enum class Where { temp, runtime };
enum class What { file, dir, link_to_dir, link_to_file };

struct SweepCase {
  const char* name;
  Where where;
  What what;
  std::time_t age;
  bool removed;
};

// Makes the entry; its age (through a link: its target's) is `age`.
void plant(const fs::path& at, What what, std::time_t age, const fs::path& outside) {
  switch (what) {
    case What::file:
      write_file(at);
      set_mtime(at, now - age);
      break;
    case What::dir:
      fs::create_directories(at / "bin" / "deep");
      write_file(at / "bin" / "deep" / "f");
      set_mtime(at, now - age);
      break;
    case What::link_to_dir: {
      const fs::path target = outside / (at.filename().string() + "-target");
      fs::create_directories(target);
      write_file(target / "kept");
      set_mtime(target, now - age);
      fs::create_directory_symlink(target, at);
      break;
    }
    case What::link_to_file: {
      const fs::path target = outside / (at.filename().string() + "-target");
      fs::create_directories(outside);
      write_file(target);
      set_mtime(target, now - age);
      fs::create_symlink(target, at);
      break;
    }
  }
}

TEST(Sweep, RemovesOnlyStaleEntriesOfItsOwnNamesAndKinds) {
  const SweepCase cases[] = {
      // Temporary directory: hooks directories (a link is removed itself, a file stays).
      {"velto-hooks-1-1", Where::temp, What::dir, day, true},
      {"velto-hooks-1-2", Where::temp, What::dir, day - 1, false},
      {"velto-hooks-x", Where::temp, What::file, 2 * day, false},
      {"velto-hooks-link", Where::temp, What::link_to_dir, 2 * day, true},
      {"velto-tmux-setup-3.sh", Where::temp, What::file, day, true},
      {"velto-tmux-setup-dir", Where::temp, What::dir, day, false},
      {"velto-start-1-claude-5", Where::temp, What::file, 2 * day, false},
      {"velto-other", Where::temp, What::dir, 2 * day, false},
      // Runtime directory: by kind.
      {"velto-bind-3-claude-9", Where::runtime, What::file, day - 1, false},
      {"velto-bind-3-claude-10", Where::runtime, What::file, day, true},
      {"velto-start-3-codex-1", Where::runtime, What::file, day, true},
      {"velto-ts-77", Where::runtime, What::file, day, true},
      {"velto-launch-lock-claude", Where::runtime, What::dir, day, true},
      {"velto-launch-lock-codex", Where::runtime, What::dir, 5, false},
      {"velto-launch-priority-claude", Where::runtime, What::file, day, true},
      {"velto-tmux-setup-4.sh", Where::runtime, What::file, day, true},
      {"velto-tmux-wrapping-42", Where::runtime, What::link_to_file, day, true},
      {"velto-lock.log", Where::runtime, What::file, day, true},
      {"velto-lock.log.1", Where::runtime, What::file, day, false},
      {"velto-hooks-9", Where::runtime, What::dir, 2 * day, false},
  };
  TempDir temp;
  const fs::path outside = temp / "outside";
  const fs::path runtime = runtime_dir_in(temp.path());
  for (const auto& c : cases) {
    plant((c.where == Where::temp ? temp.path() : runtime) / c.name, c.what, c.age, outside);
  }
  sweep_stale({temp.path()}, now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(present((c.where == Where::temp ? temp.path() : runtime) / c.name), !c.removed);
  }
  // What links pointed at is never touched.
  EXPECT_TRUE(present(outside / "velto-hooks-link-target" / "kept"));
  EXPECT_TRUE(present(outside / "velto-tmux-wrapping-42-target"));
  EXPECT_TRUE(present(runtime));
}

TEST(Sweep, NeverDescendsThroughALinkInsideAHooksDirectory) {
  TempDir temp;
  const fs::path hooks = temp / "velto-hooks-1-1";
  fs::create_directories(hooks / "bin");
  fs::create_directories(temp / "precious");
  write_file(temp / "precious" / "file");
  set_mtime(temp / "precious" / "file", now - 3 * day);
  fs::create_directory_symlink(temp / "precious", hooks / "bin" / "tool");
  set_mtime(hooks, now - 2 * day);
  sweep_stale({temp.path()}, now);
  EXPECT_FALSE(present(hooks));
  EXPECT_TRUE(present(temp / "precious" / "file"));
}

TEST(Sweep, CoversEveryTemporaryDirectoryGiven) {
  TempDir temp, slash_tmp;
  plant(slash_tmp / "velto-hooks-5-1", What::dir, 2 * day, temp / "outside");
  plant(slash_tmp / "velto-tmux-setup-5.sh", What::file, 2 * day, temp / "outside");
  sweep_stale({temp.path(), slash_tmp.path()}, now);
  EXPECT_FALSE(present(slash_tmp / "velto-hooks-5-1"));
  EXPECT_FALSE(present(slash_tmp / "velto-tmux-setup-5.sh"));
}

TEST(Sweep, SweepsNothingWhenTheTemporaryDirectoryCannotBeListed) {
  TempDir temp, slash_tmp;
  plant(slash_tmp / "velto-hooks-5-1", What::dir, 2 * day, temp / "outside");
  write_file(temp / "a-file");
  for (const fs::path& unlistable : {temp / "missing", temp / "a-file"}) {
    SCOPED_TRACE(unlistable);
    sweep_stale({unlistable, slash_tmp.path()}, now);
    EXPECT_TRUE(present(slash_tmp / "velto-hooks-5-1"));
    EXPECT_FALSE(present(runtime_of(unlistable)));
  }
}

// A run's sidecar directory goes once that run is gone and the directory is stale; a live
// run keeps its own however old. A reaped child's id names no process.
// Where the run's sidecar directory's name is not usable (another user made it first), the
// run's shells and its tracker meet in a fresh private one, which goes when the run ends.
TEST(SidecarDir, ATakenNameGivesTheRunAFreshOne) {
  TempDir temp;
  const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  fs::create_directory(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere",
                               temp / ("velto-sidecars-" + std::to_string(::getpid())));
  const fs::path dir = run_sidecar_dir();
  EXPECT_EQ(dir.parent_path(), fs::canonical(temp.path()));
  EXPECT_TRUE(
      dir.filename().string().starts_with("velto-sidecars-" + std::to_string(::getpid()) + "-"))
      << dir;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(run_sidecar_dir(), dir);
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  remove_run_sidecar_dir();
  EXPECT_FALSE(present(dir));
  EXPECT_TRUE(present(temp / "elsewhere"));
}

TEST(Sweep, RemovesTheSidecarDirectoryOfAGoneRunOnly) {
  const auto gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_EQ(testing::wait_status(child), 0);
    return "velto-sidecars-" + std::to_string(child);
  };
  struct Case {
    std::string name;
    What what;
    std::time_t age;
    bool removed;
  };
  const Case cases[] = {
      {gone(), What::dir, day, true},
      {gone(), What::link_to_dir, 2 * day, true},
      {"velto-sidecars-" + std::to_string(::getpid()), What::dir, 10 * day, false},
      {gone(), What::dir, day - 1, false},
      {gone(), What::file, 2 * day, false},
      {"velto-sidecars-x1", What::dir, 2 * day, false},
      {"velto-sidecars--1", What::dir, 2 * day, false},
      // The fresh ones of runs whose name was taken.
      {gone() + "-Ab3dEf9hIj0k", What::dir, day, true},
      {gone() + "-", What::dir, 2 * day, false},
      {"velto-sidecars-" + std::to_string(::getpid()) + "-Ab3dEf9hIj0k", What::dir, 2 * day, false},
  };
  // In the temporary directory, and where earlier versions kept them.
  for (const bool in_runtime : {false, true}) {
    SCOPED_TRACE(in_runtime);
    TempDir temp;
    const fs::path outside = temp / "outside";
    const fs::path runtime = runtime_dir_in(temp.path());
    const fs::path dir = in_runtime ? runtime : temp.path();
    for (const auto& c : cases) plant(dir / c.name, c.what, c.age, outside);
    sweep_stale({temp.path()}, now);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(present(dir / c.name), !c.removed);
    }
    EXPECT_TRUE(present(outside / (cases[1].name + "-target") / "kept"));
  }
}

// A run that ends removes its own sidecar directory with what is left in it, and nothing else;
// when there is none nothing is made.
TEST(SidecarDir, GoesWhenItsRunEnds) {
  TempDir temp;
  const fs::path other = sidecar_dir_in(temp.path(), ::getpid() + 1);
  fs::create_directories(temp / "elsewhere");
  write_file(temp / "elsewhere" / "kept");
  {
    const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const fs::path ours = run_sidecar_dir();
    write_file(shell_sidecar_dir_in(ours, 1) / "velto-bind-x");
    fs::create_directory_symlink(temp / "elsewhere", ours / "link");
    remove_run_sidecar_dir();
    EXPECT_FALSE(present(ours));
  }
  EXPECT_TRUE(present(other));
  EXPECT_TRUE(present(temp / "elsewhere" / "kept"));

  TempDir empty;
  const testing::ScopedEnv tmpdir("TMPDIR", empty.path().string());
  remove_run_sidecar_dir();
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// The sandboxed shells of a run get a directory of that run's alone, beside the shared runtime
// directory in the private parent; it goes when the run ends, or with the sweep once the run is
// gone.
TEST(SandboxRunDir, IsOnePrivateDirectoryPerRunThatGoesWithItsRun) {
  TempDir temp;
  const ScopedUmask umask(000);
  const fs::path dir = sandbox_run_dir_in(temp.path(), 4242);
  const fs::path parent = fs::canonical(runtime_of(temp.path()));
  EXPECT_EQ(dir, parent / "velto-sandbox-4242");
  const fs::path shells = sandbox_runtime_dir_in(temp.path(), 4242);
  EXPECT_EQ(shells, dir / "shells");
  EXPECT_NE(shells.parent_path(), runtime_dir_in(temp.path()).parent_path());
  for (const fs::path& made : {parent, dir, shells}) EXPECT_EQ(mode_of(made), 0700u);
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(sandbox_runtime_dir_in(temp.path(), 4242), shells);
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::create_directory_symlink(temp.path(), parent / "velto-sandbox-7");
  EXPECT_THROW(sandbox_run_dir_in(temp.path(), 7), Error);

  fs::create_directories(shells / "velto-launch-lock-claude");
  const fs::path other = sandbox_run_dir_in(temp.path(), 4243);
  remove_sandbox_run_dir(temp.path(), 4242);
  EXPECT_FALSE(present(dir));
  EXPECT_TRUE(present(other));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(testing::wait_status(child), 0);
  const fs::path gone = sandbox_run_dir_in(temp.path(), child);
  const fs::path live = sandbox_run_dir_in(temp.path(), ::getpid());
  for (const fs::path& made : {gone, live}) set_mtime(made, now - 2 * day);
  sweep_stale({temp.path()}, now);
  EXPECT_FALSE(present(gone));
  EXPECT_TRUE(present(live));
}

TEST(Sweep, LeavesEntriesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
  TempDir temp;
  const fs::path runtime = runtime_dir_in(temp.path());
  const fs::path theirs = temp / "velto-hooks-7-1";
  plant(theirs, What::dir, 2 * day, temp / "outside");
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  // A directory of ours holding an entry of theirs: ours goes as far as it can, theirs stays.
  const fs::path mixed = runtime / "velto-launch-lock-claude";
  fs::create_directories(mixed);
  write_file(mixed / "pid");
  ASSERT_EQ(::lchown((mixed / "pid").c_str(), 65534, 65534), 0);
  write_file(mixed / "mine");
  set_mtime(mixed, now - 2 * day);
  sweep_stale({temp.path()}, now);
  EXPECT_TRUE(present(theirs / "bin" / "deep" / "f"));
  EXPECT_TRUE(present(mixed / "pid"));
  EXPECT_FALSE(present(mixed / "mine"));
}

}  // namespace
}  // namespace velto::shell

#include "app/process_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "velto_core/process.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Runs the test body in `dir` and comes back.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(back_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path back_;
};

// A new repository at `top`; false when git is not installed.
bool git_init(const fs::path& top) {
  velto_core::ProcessResult init;
  try {
    init = velto_core::run_process({.argv = {"git", "init", "-q", top.string()}});
  } catch (const std::exception&) {
    return false;
  }
  EXPECT_TRUE(init.success()) << init.err;
  return true;
}

TEST(GitCommonDir, NamesTheRepositoryTopFromAnywhereInsideAndTheCurrentDirectoryOutside) {
  testing::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(top / "sub" / "deeper");
  fs::create_directories(tmp / "outside");
  if (!git_init(top)) GTEST_SKIP() << "git is not installed";

  struct Case {
    fs::path cwd;
    fs::path expected;
  };
  for (const Case& c : {Case{top, top}, Case{top / "sub" / "deeper", top},
                        Case{tmp / "outside", fs::canonical(tmp / "outside")}}) {
    const InDirectory in(c.cwd);
    EXPECT_EQ(git_common_dir(), c.expected.string()) << "in " << c.cwd;
  }
}

TEST(GitCommonDir, AGitThatNeverEndsCountsAsAFailingOne) {
  testing::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(top / "sub");
  if (!git_init(top)) GTEST_SKIP() << "git is not installed";
  // The repository's configuration includes a FIFO that nobody writes: git waits on it for good.
  const fs::path fifo = top / ".git" / "hang";
  std::ofstream(top / ".git" / "config", std::ios::app) << "[include]\n\tpath = hang\n";
  testing::make_fifo(fifo);

  const InDirectory in(top / "sub");
  auto found = std::async(std::launch::async, [] { return git_common_dir(); });
  if (found.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let git read an empty include each time it opens the FIFO, so that the test itself ends.
    while (found.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    FAIL() << "git_common_dir waited for a git that does not end";
  }
  // Like any other failure of git: the current directory.
  EXPECT_EQ(found.get(), (top / "sub").string());
}

TEST(CurrentExePath, IsTheRunningProgram) {
  const std::string exe = current_exe_path();
  EXPECT_TRUE(fs::path(exe).is_absolute()) << exe;
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe")) << exe;
}

}  // namespace
}  // namespace velto

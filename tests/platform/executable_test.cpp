#include "platform/executable.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

TEST(Executable, NamesThisProcessesFileAndKnowsACopyIsNotIt) {
  const fs::path self = executable_path();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(fs::canonical(self), fs::canonical("/proc/self/exe"));
  EXPECT_TRUE(is_running_executable(self));

  testing::TempDir dir;
  const fs::path copy = dir / "copy";
  testing::write_file(copy, "not this program");
  EXPECT_FALSE(is_running_executable(copy));
  EXPECT_FALSE(is_running_executable(dir / "missing"));
}

// A self-update renames the new program over the running one's file: a process started before
// still names that file, which now holds the program a new process should run.
TEST(Executable, AProgramWhoseFileWasReplacedStillNamesIt) {
  testing::TempDir dir;
  const fs::path program = dir / "prog";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  pid_t pid = 0;
  const char* argv[] = {program.c_str(), "30", nullptr};
  ASSERT_EQ(
      ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_EQ(executable_path_of(pid), program);
  testing::write_file(dir / "new", "the next version");
  fs::rename(dir / "new", program);
  EXPECT_EQ(executable_path_of(pid), program);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace velto::platform

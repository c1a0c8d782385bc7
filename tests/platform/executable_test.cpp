#include "platform/executable.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velto::platform

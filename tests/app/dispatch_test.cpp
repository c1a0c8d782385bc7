#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "velto_core/process.hpp"

namespace fs = std::filesystem;
using velto_core::ProcessResult;
using velto_core::ProcessSpec;

namespace {

using velto::testing::read_all;

// Runs the built program with a private home and no colours.
ProcessResult run_velto(const velto::testing::TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), VELTO_BINARY);
  return velto_core::run_process(ProcessSpec{
      .argv = std::move(args),
      .env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                      "NO_COLOR=1"},
      .timeout = std::chrono::seconds(60),
  });
}

}  // namespace

TEST(Dispatch, LogsStatusExportAndDecrypt) {
  velto::testing::TempDir home;
  auto r = run_velto(home, {"logs", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("1 / 8000"), std::string::npos) << r.out;  // start-up's own event

  const auto out_file = home / "out.vxl";
  r = run_velto(home, {"logs", "export", "-o", out_file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string exported = read_all(out_file);
  ASSERT_GE(exported.size(), 97u);
  EXPECT_EQ(exported.substr(0, 4), std::string("VXL\x01", 4));

  r = run_velto(home, {"logs", "decrypt", "--key", std::string(64, '1'), out_file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");

  r = run_velto(home, {"logs", "clear"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Dispatch, SandboxAllowListRoundTrip) {
  velto::testing::TempDir home;
  auto r = run_velto(home, {"sandbox", "allow", home.path().string(), "--rw"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_velto(home, {"sandbox", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(home.path().string()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(home / ".config/velto/sandbox_paths.json"));
  r = run_velto(home, {"sandbox", "deny", home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

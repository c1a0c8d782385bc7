#include "tools/uninstall.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/isolated_home.hpp"
#include "tools/config.hpp"

namespace {

namespace fs = std::filesystem;
using velto::tools::ToolConfig;

struct UninstallFixture : ::testing::Test {
  velto::testing::IsolatedHome env;
  fs::path bin = env.dir / "data" / "velto" / "bin";
  std::vector<std::string> diagnostics;

  UninstallFixture() {
    ::setenv("VELTO_DATA_DIR", (env.dir / "data" / "velto").c_str(), 1);
    ::setenv("VELTO_CONFIG_DIR", (env.dir / "config").c_str(), 1);
    fs::create_directories(bin);
  }
  bool uninstall(std::string_view id) {
    return velto::tools::detail::uninstall_tool(
        id, [this](std::string_view level, std::string_view category, std::string_view message) {
          diagnostics.push_back(std::string(level) + " " + std::string(category) + " " +
                                std::string(message));
        });
  }
};

TEST_F(UninstallFixture, RemovesTheBinaryAndRecordsTheToolAsRemoved) {
  std::ofstream(bin / "btm") << "12345";
  ToolConfig before;
  before.tools["btm"].settings["x"] = 1;
  before.tools["dua"].enabled = false;
  before.removed = {"oha"};
  velto::tools::write_tool_config(before);

  EXPECT_TRUE(uninstall("btm"));
  EXPECT_FALSE(fs::exists(bin / "btm"));
  EXPECT_EQ(diagnostics, std::vector<std::string>{"info tools btm: removed binary (5 bytes)"});
  ToolConfig expected = before;
  expected.tools.erase("btm");
  expected.removed = {"oha", "btm"};
  EXPECT_EQ(velto::tools::read_tool_config(), expected);

  // Again: nothing to delete, still removed, listed once.
  EXPECT_TRUE(uninstall("btm"));
  EXPECT_EQ(diagnostics.back(), "warn tools btm: binary not found in velto bin dir");
  EXPECT_EQ(velto::tools::read_tool_config(), expected);
}

TEST_F(UninstallFixture, DanglingLinkIsRemovedWithSizeZero) {
  const fs::path target = env.dir / "gone";
  fs::create_symlink(target, bin / "yozf");
  EXPECT_TRUE(uninstall("yozefu"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(bin / "yozf")));
  EXPECT_EQ(diagnostics, std::vector<std::string>{"info tools yozefu: removed binary (0 bytes)"});
  EXPECT_EQ(velto::tools::read_tool_config().removed, std::vector<std::string>{"yozefu"});
}

TEST_F(UninstallFixture, LinkIsRemovedNeverItsTarget) {
  const fs::path target = env.dir / "real-trip";
  std::ofstream(target) << "abc";
  fs::create_symlink(target, bin / "trip");
  EXPECT_TRUE(uninstall("trippy"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "trip")));
  EXPECT_EQ(diagnostics, std::vector<std::string>{"info tools trippy: removed binary (3 bytes)"});
}

TEST_F(UninstallFixture, DefaultToolsAndUnknownIdsChangeNothing) {
  for (const char* id : {"bat", "eza", "oh_my_zsh"}) {
    std::ofstream(bin / id) << "x";
    EXPECT_FALSE(uninstall(id)) << id;
    EXPECT_TRUE(fs::exists(bin / id)) << id;
  }
  // Unknown to the catalog ("bottom" is btm's package, not its id): nothing to do, as for a
  // tool that is not installed, so a viewer with a newer tool list is not told of a failure.
  for (const char* id : {"bottom", "no_such_tool", ""}) {
    std::ofstream(bin / "bottom") << "x";
    EXPECT_FALSE(uninstall(id)) << id;
    EXPECT_TRUE(fs::exists(bin / "bottom")) << id;
  }
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_FALSE(fs::exists(env.dir / "config" / "tools.json"));
}

}  // namespace

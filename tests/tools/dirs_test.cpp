/*
 * Tests the path helpers. tool_config_path reads VELTO_CONFIG_DIR, and velto_data_dir and
 * velto_bin_dir read VELTO_DATA_DIR; each trims whitespace and falls back to a path in the
 * isolated home when the value is unusable. find_in_path searches the PATH entries for a file by
 * name, and is_in_velto_bin checks for an entry in the bin directory.
 */
#include "tools/dirs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::write_file;

using velto::tools::find_in_path;
using velto::tools::is_in_velto_bin;
using velto::tools::tool_config_path;
using velto::tools::velto_bin_dir;
using velto::tools::velto_data_dir;

TEST(ToolDirs, ConfigDirOverride) {
  velto::testing::IsolatedHome env;
  const fs::path fallback = env.dir / "config" / "velto" / "tools.json";
  const struct {
    const char* value;
    fs::path expected;
  } cases[] = {
      {nullptr, fallback},
      {"  /srv/my dir \t", "/srv/my dir/tools.json"},
      {"\xC2\xA0/srv/x\xE3\x80\x80", "/srv/x/tools.json"},  // Unicode spaces trimmed too
      {"   ", fallback},
      {"", fallback},
      {"/srv/\xFF", fallback},  // not UTF-8
      {"relative", "relative/tools.json"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VELTO_CONFIG_DIR", c.value, 1);
    } else {
      ::unsetenv("VELTO_CONFIG_DIR");
    }
    EXPECT_EQ(tool_config_path(), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST(ToolDirs, DataDirOverrideHasNoVeltoLevel) {
  velto::testing::IsolatedHome env;
  // The default puts a velto level under the data dir; the override on the following lines is used
  // without adding one.
  EXPECT_EQ(velto_data_dir(), env.dir / "data" / "velto");
  EXPECT_EQ(velto_bin_dir(), env.dir / "data" / "velto" / "bin");

  ::setenv("VELTO_DATA_DIR", " /opt/tools ", 1);
  EXPECT_EQ(velto_data_dir(), "/opt/tools");
  EXPECT_EQ(velto_bin_dir(), "/opt/tools/bin");

  ::setenv("VELTO_DATA_DIR", "\t", 1);
  EXPECT_EQ(velto_data_dir(), env.dir / "data" / "velto");
  // Working out these paths creates no directories.
  EXPECT_FALSE(fs::exists(env.dir / "data")) << "nothing is created";
}

TEST(ToolDirs, FindInPathSkipsEmptyComponents) {
  velto::testing::IsolatedHome env;
  const fs::path cwd = env.dir / "cwd";
  const fs::path bin = env.dir / "bin";
  write_file(cwd / "only-here", "x");
  write_file(bin / "plain-file", "x");  // not executable: still found
  fs::create_directories(bin / "a-directory");
  fs::create_symlink(bin / "plain-file", bin / "good-link");
  fs::create_symlink(bin / "missing", bin / "dangling");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);

  const velto::testing::ScopedEnv restore_path("PATH", std::nullopt);
  // Each PATH has empty parts at the start, middle or end, and none of them is searched as the
  // current directory, so only-here in cwd is never found.
  for (const std::string& path :
       {"::" + bin.string(), ":" + bin.string() + ":", bin.string() + "::"}) {
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(find_in_path("only-here")) << path;
    // Executable bits are not checked, and links are followed, so a link to a file counts; a
    // dangling link, a directory and an empty name do not.
    EXPECT_TRUE(find_in_path("plain-file")) << path;
    EXPECT_TRUE(find_in_path("good-link")) << path;
    EXPECT_FALSE(find_in_path("dangling")) << path;
    EXPECT_FALSE(find_in_path("a-directory")) << path;
    EXPECT_FALSE(find_in_path("")) << path;
  }
  ::setenv("PATH", ("/nonexistent:" + bin.string() + "\xFF").c_str(), 1);
  EXPECT_FALSE(find_in_path("plain-file"));
  ::unsetenv("PATH");
  // With PATH unset, nothing is found.
  EXPECT_FALSE(find_in_path("plain-file"));
  fs::current_path(old_cwd);
}

TEST(ToolDirs, VeltoBinEntries) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_DATA_DIR", (env.dir / "vd").c_str(), 1);
  // A missing bin directory simply gives false.
  EXPECT_FALSE(is_in_velto_bin("delta")) << "no bin directory yet";
  const fs::path bin = env.dir / "vd" / "bin";
  fs::create_directories(bin / "subdir");
  write_file(bin / "bat", "x");
  write_file(env.dir / "elsewhere" / "target", "x");
  fs::create_symlink(bin / "gone", bin / "delta");
  fs::create_symlink(env.dir / "elsewhere" / "target", bin / "eza");
  fs::create_symlink(env.dir / "elsewhere", bin / "dir-link");

  // Any bin entry that is not a real directory counts, including dangling links and links to a
  // directory; a plain subdirectory does not.
  EXPECT_TRUE(is_in_velto_bin("delta"));  // dangling link
  EXPECT_TRUE(is_in_velto_bin("bat"));
  EXPECT_TRUE(is_in_velto_bin("eza"));
  EXPECT_TRUE(is_in_velto_bin("dir-link"));
  EXPECT_FALSE(is_in_velto_bin("subdir"));
  EXPECT_FALSE(is_in_velto_bin("git_delta"));
  EXPECT_FALSE(is_in_velto_bin(""));
}

}  // namespace

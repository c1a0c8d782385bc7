// The persistent allow-list, stored in a temporary HOME.
#include "sandbox/allow_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"

namespace velto::sandbox {
namespace {

using velto::testing::read_all;
using velto::testing::write_file;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class SandboxConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the temporary directory exists before HOME is
  // pointed at it and before file is built from it.
  velto::testing::TempDir home;
  velto::testing::ScopedEnv home_env{"HOME", home.path().string()};
  fs::path file = home / ".config" / "velto" / "sandbox_paths.json";
};

// same_path compares components: empty and "." components and a trailing slash are ignored, but
// ".." is not resolved and a relative path never equals an absolute one, e.g. "/a/../b" against
// "/b" is false.
TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/p", "/p", true},        {"/p", "/p/", true},      {"/p", "/./p//", true},
      {"/p/q", "/p//q/.", true}, {"/p", "/q", false},      {"/p/q", "/p", false},
      {"p", "/p", false},        {"/a/../b", "/b", false}, {"./a", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(SandboxConfigEdits, Table) {
  using Edit = std::function<void(SandboxConfig&)>;
  const auto ro = [](const char* p) { return Edit([p](SandboxConfig& c) { c.add_ro(p); }); };
  const auto rw = [](const char* p) { return Edit([p](SandboxConfig& c) { c.add_rw(p); }); };
  const auto deny = [](const char* p) { return Edit([p](SandboxConfig& c) { c.deny(p); }); };
  struct Case {
    const char* name;
    SandboxConfig start;
    std::vector<Edit> edits;
    SandboxConfig expected;
  };
  // These cases pin down the edit rules. add_ro leaves a path already in rw alone. add_rw removes
  // every equal ro entry and stores its own spelling, e.g. "/./p" replaces "/p" and "/p/". When
  // one list gets an equal path twice, the first spelling is kept. deny removes the path from both
  // lists and keeps the order of the rest.
  const Case cases[] = {
      {"add_ro twice", {}, {ro("/p"), ro("/p")}, {{"/p"}, {}}},
      {"add_rw after add_ro moves it", {}, {ro("/p"), rw("/p")}, {{}, {"/p"}}},
      {"add_ro after add_rw keeps rw", {}, {rw("/p"), ro("/p")}, {{}, {"/p"}}},
      {"add_rw twice", {}, {rw("/p"), rw("/p/")}, {{}, {"/p"}}},
      {"equal spellings are one path", {}, {ro("/p"), ro("/p/"), ro("/./p//")}, {{"/p"}, {}}},
      {"add_rw removes every equal ro entry",
       {{"/p", "/q", "/p/"}, {}},
       {rw("/./p")},
       {{"/q"}, {"/./p"}}},
      {"deny removes from both, others keep order",
       {{"/a", "/p", "/b"}, {"/p/", "/c"}},
       {deny("/p")},
       {{"/a", "/b"}, {"/c"}}},
      {"deny of an unknown path changes nothing", {{"/a"}, {"/b"}}, {deny("/p")}, {{"/a"}, {"/b"}}},
  };
  for (const auto& c : cases) {
    SandboxConfig config = c.start;
    for (const auto& edit : c.edits) edit(config);
    EXPECT_EQ(config.allowed_ro, c.expected.allowed_ro) << c.name;
    EXPECT_EQ(config.allowed_rw, c.expected.allowed_rw) << c.name;
  }
}

// save writes a fixed two-space JSON layout with quotes and backslashes escaped, and load reads
// the same config back.
TEST_F(SandboxConfigTest, SavesTheExactLayout) {
  ASSERT_EQ(SandboxConfig::path(), file);
  const SandboxConfig config{{"/Users/a/data", "/x/a\"b\\c"}, {}};
  ASSERT_EQ(config.save(), std::nullopt);
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"allowed_ro\": [\n"
            "    \"/Users/a/data\",\n"
            "    \"/x/a\\\"b\\\\c\"\n"
            "  ],\n"
            "  \"allowed_rw\": []\n"
            "}");
  EXPECT_EQ(SandboxConfig::load(), config);
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(SandboxConfigTest, SavesTwoEmptyLists) {
  ASSERT_EQ(SandboxConfig{}.save(), std::nullopt);
  EXPECT_EQ(read_all(file), "{\n  \"allowed_ro\": [],\n  \"allowed_rw\": []\n}");
}

// Any malformed input yields an empty config rather than a partial one: a duplicate key, a value
// of the wrong type, a top level that is not an object, trailing text or an empty file. Unknown
// keys are ignored. load and load_from_path agree on every case, and a missing file also reads as
// empty.
TEST_F(SandboxConfigTest, ReadsLeniently) {
  struct Case {
    const char* text;
    SandboxConfig expected;
  };
  const Case cases[] = {
      {R"({"allowed_rw": ["/p"]})", {{}, {"/p"}}},
      {R"({"other": 1, "allowed_ro": ["/a", "/b"]})", {{"/a", "/b"}, {}}},
      {R"({"allowed_ro": ["/a"], "allowed_ro": ["/b"]})", {}},
      {R"({"allowed_ro": ["/a"], "allowed_rw": ["/b"], "allowed_rw": []})", {}},
      {R"({"allowed_ro": "/a"})", {}},
      {R"({"allowed_ro": [1]})", {}},
      {R"(["/a"])", {}},
      {R"({"allowed_ro": ["/a"]} trailing)", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(SandboxConfig::load(), c.expected) << c.text;
    EXPECT_EQ(SandboxConfig::load_from_path(file), c.expected) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(SandboxConfig::load(), SandboxConfig{});
}

// Unlike load, load_strict throws on a file it cannot parse, with a chain that names the file and
// the reason. A missing file still gives an empty config.
TEST_F(SandboxConfigTest, StrictLoadRefusesAFileThatDoesNotParse) {
  EXPECT_EQ(SandboxConfig::load_strict(), SandboxConfig{});  // no file yet
  write_file(file, R"({"allowed_ro": ["/a"], "allowed_ro": ["/b"]})");
  try {
    SandboxConfig::load_strict();
    FAIL() << "a duplicate key must not load for a writer";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(),
              "reading sandbox allow-list " + file.string() + ": duplicate key \"allowed_ro\"");
  }
  write_file(file, "{");
  EXPECT_THROW(SandboxConfig::load_strict(), Error);
}

// save reports failures as a returned message instead of throwing; the prefix tells which stage
// failed: creating the directory, serialising or writing.
TEST_F(SandboxConfigTest, SaveErrors) {
  // A file where the directory should be.
  write_file(home / ".config", "");
  auto error = SandboxConfig{}.save();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("failed to create config dir: ")) << *error;
  fs::remove(home / ".config");

  // A directory where the file should be.
  fs::create_directories(file);
  error = SandboxConfig{}.save();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("failed to write config: ")) << *error;
  fs::remove(file);

  // A path with invalid UTF-8 fails at serialisation, before any file is created.
  EXPECT_EQ(SandboxConfig({{"/ok", "/bad\xff"}, {}}).save(),
            "failed to serialize config: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(file));

  // A list its readers would refuse is never written: it would take every path from every
  // sandboxed shell.
  ASSERT_EQ(SandboxConfig({{"/kept"}, {}}).save(), std::nullopt);
  const std::string before = read_all(file);
  // One path of default_read_cap bytes pushes the file past the readers' cap of 16777216 bytes, so
  // save refuses and the earlier file stays byte for byte.
  SandboxConfig huge{{"/kept", "/" + std::string(util::default_read_cap, 'a')}, {}};
  EXPECT_EQ(huge.save(), "failed to write config: the allow-list would grow past 16777216 bytes");
  EXPECT_EQ(read_all(file), before);
}

// save writes through a symlink into its target, so the link stays a link and the target keeps its
// 0644 mode.
TEST_F(SandboxConfigTest, LinkedFileIsSavedThroughItsLinkKeepingItsMode) {
  const fs::path target = home / "dotfiles" / "sandbox_paths.json";
  write_file(target, R"({"allowed_ro": ["/a"]})");
  ::chmod(target.c_str(), 0644);
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);

  SandboxConfig config = SandboxConfig::load();
  config.add_rw("/b");
  ASSERT_EQ(config.save(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(SandboxConfig::load_from_path(target), (SandboxConfig{{"/a"}, {"/b"}}));
  EXPECT_EQ(velto::testing::mode_of(target), 0644u);
}

// For each kind of non-regular entry planted at the path, load reads empty and load_strict throws.
// For the cases marked ours, save refuses with "not a regular file". In every case the entry is
// never replaced by a regular file.
TEST_F(SandboxConfigTest, NotAFileAtThePathReadsEmptyAndIsNeverReplaced) {
  for (const auto& c : velto::testing::not_a_file_cases) {
    SCOPED_TRACE(c.label);
    c.plant(file);
    EXPECT_EQ(SandboxConfig::load(), SandboxConfig{});
    EXPECT_THROW(SandboxConfig::load_strict(), Error);
    if (c.ours) {
      const auto error = SandboxConfig({{"/p"}, {}}).save();
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->starts_with("failed to write config: ")) << *error;
      EXPECT_NE(error->find("not a regular file"), std::string::npos) << *error;
    }
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
    fs::remove(file);
  }
}

// When HOME is unset, empty, not valid UTF-8 or relative, there is no config path: both loads give
// an empty config and save reports that it could not determine the path.
TEST(SandboxConfigWithoutHome, NoFilePath) {
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "/bad\xff", ".", "relative/home", "./home"}) {
    SCOPED_TRACE(value ? value : "unset");
    velto::testing::ScopedEnv home("HOME",
                                   value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(SandboxConfig::path(), std::nullopt);
    EXPECT_EQ(SandboxConfig::load(), SandboxConfig{});
    EXPECT_EQ(SandboxConfig::load_strict(), SandboxConfig{});
    EXPECT_EQ(SandboxConfig({{"/p"}, {}}).save(), "could not determine config path");
  }
}

}  // namespace
}  // namespace velto::sandbox

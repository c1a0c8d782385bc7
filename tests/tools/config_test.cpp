/*
 * Pins down how the tool config is parsed, formatted and stored. parse_tool_config turns text into
 * an optional ToolConfig, and format_tool_config writes a fixed layout that parses back.
 * read_tool_config, write_tool_config and update_tool_config work on tools.json in the directory
 * named by VELTO_CONFIG_DIR, or under the user config directory when it is unset. The file tests
 * first create an IsolatedHome and then set VELTO_CONFIG_DIR inside its directory, so every path
 * stays in that tree. The cases cover rejected input, bad files set aside on write, writes through
 * symlinks, failures that must leave the file as it was, concurrent updates and nesting too deep
 * to walk.
 */
#include "tools/config.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "tools/dirs.hpp"
#include "util/error.hpp"

namespace {

using velto::testing::write_file;
namespace fs = std::filesystem;
using velto::testing::read_all;

using nlohmann::json;
using velto::tools::format_tool_config;
using velto::tools::parse_tool_config;
using velto::tools::read_tool_config;
using velto::tools::ToolConfig;
using velto::tools::ToolEntry;
using velto::tools::update_tool_config;
using velto::tools::write_tool_config;

// Builds an expected ToolConfig as one expression: the tools map first, then the removed list, in
// the aggregate's member order.
ToolConfig config_of(std::map<std::string, ToolEntry> tools,
                     std::vector<std::string> removed = {}) {
  return ToolConfig{std::move(tools), std::move(removed)};
}

TEST(ToolConfigParse, ReadCases) {
  // What "{}" parses to, and also what a file holding only unknown top-level keys such as version
  // or extra parses to.
  const ToolConfig empty;
  // Each case pairs an input with the config it must parse to, or with nullopt where parsing must
  // reject it. From the table: a repeated top-level tools, removed or dismissed_suggestions key,
  // or a repeated entry "enabled", rejects the text. A repeated settings key keeps the last value,
  // so theme A then B gives B. dismissed_suggestions is read into removed, but giving both lists
  // is rejected. Duplicates inside removed are kept in order, and an entry without "enabled"
  // counts as enabled.
  const struct {
    const char* text;
    std::optional<ToolConfig> expected;
  } cases[] = {
      {"{}", empty},
      {R"({"tools":{"bat":{"theme":"Dracula"}}})",
       config_of({{"bat", {true, {{"theme", "Dracula"}}}}})},
      {R"({"tools":{"bat":{"enabled":false}}})", config_of({{"bat", {false, {}}}})},
      {R"({"tools":{"bat":{"enabled":"yes"}}})", std::nullopt},
      {R"({"tools":{"bat":{"enabled":null}}})", std::nullopt},
      {R"({"tools":{"bat":{"enabled":true,"enabled":false}}})", std::nullopt},
      {R"({"tools":{},"tools":{}})", std::nullopt},
      {R"({"removed":["btm"],"removed":[]})", std::nullopt},
      {R"({"dismissed_suggestions":[],"dismissed_suggestions":[]})", std::nullopt},
      {R"({"dismissed_suggestions":["btm"]})", config_of({}, {"btm"})},
      {R"({"removed":["a"],"dismissed_suggestions":["b"]})", std::nullopt},
      {R"({"removed":["btm","dua","btm"]})", config_of({}, {"btm", "dua", "btm"})},
      {R"({"tools":{"bat":{"theme":"A","theme":"B"}}})",
       config_of({{"bat", {true, {{"theme", "B"}}}}})},
      {R"({"tools":{"bat":{"n":1.5,"l":[1,"x"],"o":{"k":null},"b":false}}})",
       config_of({{"bat",
                   {true,
                    {{"n", 1.5},
                     {"l", json::array({1, "x"})},
                     {"o", json{{"k", nullptr}}},
                     {"b", false}}}}})},
      // Only the entry's own "enabled" and the top-level keys must be unique.
      {R"({"tools":{"bat":{"x":{"enabled":1,"enabled":2}}},"y":{"tools":1,"tools":2}})",
       config_of({{"bat", {true, {{"x", json{{"enabled", 2}}}}}}})},
      {R"({"version":3,"extra":[null],"tools":{}})", empty},
      {R"({"tools":{"bat":{}},"tools2":{"a":1}})", config_of({{"bat", {}}})},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"{} {}", std::nullopt},
      {R"({"tools":[]})", std::nullopt},
      {R"({"tools":null})", std::nullopt},
      {R"({"tools":{"bat":true}})", std::nullopt},
      {R"({"removed":"btm"})", std::nullopt},
      {R"({"removed":[1]})", std::nullopt},
      {R"({"tools":{"b)"
       "\xFF"
       R"(":{}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the input text names the failing case, since the loop otherwise reports only the
    // two optionals.
    EXPECT_EQ(parse_tool_config(c.text), c.expected) << c.text;
  }
}

TEST(ToolConfigFormat, GoldenLayout) {
  // An empty config still writes both keys, with two-space indentation and no trailing newline.
  EXPECT_EQ(format_tool_config({}), "{\n  \"tools\": {},\n  \"removed\": []\n}");

  // The list given as dismissed_suggestions comes back out under "removed", and the entry gains an
  // explicit "enabled": true.
  const auto read = parse_tool_config(R"({"dismissed_suggestions":["btm"],
      "tools":{"bat":{"theme":"Dracula"}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(format_tool_config(*read),
            "{\n"
            "  \"tools\": {\n"
            "    \"bat\": {\n"
            "      \"enabled\": true,\n"
            "      \"theme\": \"Dracula\"\n"
            "    }\n"
            "  },\n"
            "  \"removed\": [\n"
            "    \"btm\"\n"
            "  ]\n"
            "}");

  // "enabled" leads whatever the settings keys; a stray settings "enabled" cannot duplicate it.
  const auto text = format_tool_config(config_of(
      {{"eza", {false, {{"aaa", json::object()}, {"enabled", true}, {"zz", json::array()}}}}}));
  // "enabled" is written from the entry's flag (false), and the settings key of the same name
  // (true) is dropped rather than written a second time.
  EXPECT_EQ(text,
            "{\n"
            "  \"tools\": {\n"
            "    \"eza\": {\n"
            "      \"enabled\": false,\n"
            "      \"aaa\": {},\n"
            "      \"zz\": []\n"
            "    }\n"
            "  },\n"
            "  \"removed\": []\n"
            "}");
  // The golden text parses back, so a file this code writes is never rejected by its own reader.
  EXPECT_TRUE(parse_tool_config(text));
}

TEST(ToolConfigFormat, InvalidUtf8IsReplacedNotFatal) {
  // The settings string holds a byte that is not valid UTF-8, so the formatter has to deal with it
  // instead of throwing.
  const auto text =
      format_tool_config(config_of({{"bat", {true, {{"theme", std::string("Dr\xFF")}}}}}));
  const auto read = parse_tool_config(text);
  ASSERT_TRUE(read);
  // The bad byte comes back as a fixed three-byte sequence, and the rest of the string and the
  // file survive.
  EXPECT_EQ(read->tools.at("bat").settings.at("theme"), "Dr\xEF\xBF\xBD");
}

TEST(ToolConfigFile, MissingFileThenFirstWrite) {
  velto::testing::IsolatedHome env;
  // Two levels that do not exist yet, to show that reading creates nothing and writing creates all
  // parent directories.
  const fs::path dir = env.dir / "a" / "b";
  ::setenv("VELTO_CONFIG_DIR", dir.c_str(), 1);
  // A missing file reads as defaults, and the check below shows the read does not create the
  // directory.
  EXPECT_EQ(read_tool_config(), ToolConfig{});
  EXPECT_FALSE(fs::exists(dir));

  write_tool_config({});
  EXPECT_EQ(read_all(dir / "tools.json"), "{\n  \"tools\": {},\n  \"removed\": []\n}");

  const auto config = config_of({{"bat", {true, {{"page_output", true}}}}}, {"btm"});
  write_tool_config(config);
  EXPECT_EQ(read_tool_config(), config);
  // The entry the iterator finds in dir is tools.json itself, so no temporary file from the write
  // is left next to it.
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "tools.json") << "no leftovers";
}

TEST(ToolConfigFile, DefaultLocationUnderUserConfigDir) {
  velto::testing::IsolatedHome env;
  write_tool_config(config_of({{"eza", {false, {}}}}));
  // With VELTO_CONFIG_DIR unset, the file lands under config/velto in the isolated home.
  EXPECT_TRUE(fs::is_regular_file(env.dir / "config" / "velto" / "tools.json"));
  EXPECT_FALSE(read_tool_config().tools.at("eza").enabled);
}

TEST(ToolConfigFile, InvalidFileReadsEmptyAndIsKeptAsideOnWrite) {
  velto::testing::IsolatedHome env;
  const fs::path dir = env.dir / "cfg";  // holding nothing else
  fs::create_directory(dir);
  ::setenv("VELTO_CONFIG_DIR", dir.c_str(), 1);
  const fs::path file = dir / "tools.json";
  // Two files the reader rejects: one where "enabled" is a string, and one whose tool key holds a
  // byte that is not valid UTF-8.
  for (const std::string& bad : {std::string("{\"tools\":{\"bat\":{\"enabled\":\"yes\"}}}"),
                                 std::string("{\"tools\":{\"b\xFF\":{}}}")}) {
    write_file(file, bad);
    EXPECT_EQ(read_tool_config(), ToolConfig{});
    // A rejected file reads as defaults but keeps its bytes, so the user's text is not lost before
    // a write.
    EXPECT_EQ(read_all(file), bad) << "reading never touches the file";

    // Writing over a rejected file first moves it to a name starting tools.json.invalid-, and then
    // writes the new config in its place.
    write_tool_config(config_of({{"dua", {}}}));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("tools.json.invalid-")) aside.push_back(e);
    }
    // Exactly one file is set aside, and it holds the rejected bytes unchanged.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0]), bad);
    EXPECT_EQ(read_tool_config().tools.count("dua"), 1u);
    // Deleting the set-aside copy keeps the count at one for the next bad input.
    fs::remove(aside[0]);
  }

  // A valid file is simply replaced.
  write_tool_config({});
  // Only tools.json is left, because an accepted file is overwritten and not set aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ToolConfigFile, LinkedFileIsWrittenThroughItsLink) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_CONFIG_DIR", (env.dir / "cfg").c_str(), 1);
  write_file(env.dir / "dotfiles" / "tools.json", "{}");
  fs::create_directories(env.dir / "cfg");
  // cfg/tools.json is a link into a separate dotfiles tree.
  fs::create_symlink(env.dir / "dotfiles" / "tools.json", env.dir / "cfg" / "tools.json");

  write_tool_config(config_of({{"bat", {}}}));
  // The link itself survives the write; the new content goes into the file it points at.
  EXPECT_TRUE(fs::is_symlink(env.dir / "cfg" / "tools.json"));
  EXPECT_EQ(parse_tool_config(read_all(env.dir / "dotfiles" / "tools.json")),
            config_of({{"bat", {}}}));
}

TEST(ToolConfigFile, LinkedFileKeepsItsModeAndARelativeOrDanglingLinkWorks) {
  velto::testing::IsolatedHome env;
  const fs::path cfg = env.dir / "cfg";
  ::setenv("VELTO_CONFIG_DIR", cfg.c_str(), 1);
  fs::create_directories(cfg);
  fs::create_directories(env.dir / "dotfiles");
  // Relative, and its target not made yet: the first write creates it where the link points.
  fs::create_symlink(fs::path("..") / "dotfiles" / "tools.json", cfg / "tools.json");
  write_tool_config(config_of({{"bat", {}}}));
  EXPECT_TRUE(fs::is_symlink(cfg / "tools.json"));
  EXPECT_EQ(read_tool_config(), config_of({{"bat", {}}}));

  ::chmod((env.dir / "dotfiles" / "tools.json").c_str(), 0640);
  write_tool_config(config_of({{"eza", {}}}));
  EXPECT_TRUE(fs::is_symlink(cfg / "tools.json"));
  EXPECT_EQ(velto::testing::mode_of(env.dir / "dotfiles" / "tools.json"), 0640u);
  EXPECT_EQ(read_tool_config(), config_of({{"eza", {}}}));
}

TEST(ToolConfigFile, NotAFileAtThePathReadsAsDefaultsAndIsNeverReplaced) {
  // Each planted case puts something other than a regular file at the config path, and each must
  // read as defaults.
  for (const auto& c : velto::testing::not_a_file_cases) {
    SCOPED_TRACE(c.label);
    velto::testing::IsolatedHome env;
    ::setenv("VELTO_CONFIG_DIR", env.dir.path().c_str(), 1);
    const fs::path file = env.dir / "tools.json";
    c.plant(file);
    EXPECT_EQ(read_tool_config(), ToolConfig{});
    // Cases whose ours flag is false stop after the read check; the rest also try a write.
    if (!c.ours) continue;
    // The directory's entry count before the write, to prove afterwards that the refused write
    // neither set anything aside nor left a temporary file.
    const auto before = std::distance(fs::directory_iterator(env.dir.path()), {});
    try {
      write_tool_config(config_of({{"bat", {}}}));
      ADD_FAILURE() << "written";
    } catch (const velto::Error& e) {
      // The refusal surfaces as velto::Error, and its message chain mentions "not a regular file".
      EXPECT_NE(e.chain().find("not a regular file"), std::string::npos) << e.chain();
    }
    // symlink_status does not follow a link, so this confirms the planted item itself was not
    // replaced by a regular file.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(std::distance(fs::directory_iterator(env.dir.path()), {}), before)
        << "nothing set aside or left over";
  }
}

TEST(ToolConfigFile, UpdateAppliesChangeAndKeepsFileOnThrow) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_CONFIG_DIR", env.dir.path().c_str(), 1);
  // update_tool_config reads the current config (here defaults, as no file exists), applies the
  // change, writes the result and returns it.
  const auto after = update_tool_config([](ToolConfig& c) { c.removed.push_back("btm"); });
  EXPECT_EQ(after.removed, std::vector<std::string>{"btm"});
  EXPECT_EQ(read_tool_config(), after);

  const auto before = read_all(env.dir / "tools.json");
  // A mutator that throws after changing the config lets the exception out and writes nothing, so
  // the half-applied change is dropped.
  EXPECT_THROW(update_tool_config([](ToolConfig& c) {
                 c.removed.clear();
                 throw std::runtime_error("changed my mind");
               }),
               std::runtime_error);
  EXPECT_EQ(read_all(env.dir / "tools.json"), before);
}

TEST(ToolConfigFile, WriteFailureIsReported) {
  velto::testing::IsolatedHome env;
  // A regular file sits where a parent directory must be created, so making blocker/sub fails.
  write_file(env.dir / "blocker", "a file where a directory should be");
  ::setenv("VELTO_CONFIG_DIR", (env.dir / "blocker" / "sub").c_str(), 1);
  EXPECT_THROW(write_tool_config({}), velto::Error);
  // The failed write leaves nothing behind that reads as a config.
  EXPECT_EQ(read_tool_config(), ToolConfig{});
}

// Concurrent read-change-write cycles lose nothing, and readers never see a torn file.
TEST(ToolConfigFile, ConcurrentUpdatesKeepEveryChange) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_CONFIG_DIR", env.dir.path().c_str(), 1);
  // Lowering the log level to warn silences lower-level messages during the 400 updates; the old
  // level is put back after the threads join.
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::warn);
  write_tool_config({});

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Re-reads the file without pause while the writers run, and counts every read that does not
  // parse as torn.
  std::thread watcher([&] {
    while (!done) {
      if (!parse_tool_config(read_all(env.dir / "tools.json"))) ++torn;
    }
  });
  // Each writer adds 200 keys of its own (a0..a199, b0..b199) through read-change-write cycles, so
  // an update lost in a race shows up as a missing key.
  auto writer = [](const std::string& prefix) {
    for (int i = 0; i < 200; ++i) {
      update_tool_config(
          [&](ToolConfig& c) { c.tools[prefix + std::to_string(i)].settings["n"] = i; });
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  done = true;
  watcher.join();
  spdlog::set_level(level);

  EXPECT_EQ(torn, 0);
  const auto config = read_tool_config();
  // Two writers with 200 distinct keys each give 400, and only if no update overwrote another
  // writer's.
  ASSERT_EQ(config.tools.size(), 400u);
  // b199 is the last key writer b adds, and it holds i = 199.
  EXPECT_EQ(config.tools.at("b199").settings.at("n"), 199);
}

}  // namespace

// The file is walked and written recursively: a settings value nested without bound would end
// every session that reads it, so such a file reads as invalid and such a value is never written.
TEST(ToolConfigFile, DeeplyNestedSettingsAreNeitherReadNorWritten) {
  velto::testing::IsolatedHome env;
  ::setenv("VELTO_CONFIG_DIR", env.dir.path().c_str(), 1);
  // Deep enough that walking the value recursively would exhaust the stack.
  const std::size_t depth = 100000;
  const std::string deep =
      R"({"tools":{"bat":{"theme":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
  write_file(env.dir / "tools.json", deep);
  EXPECT_EQ(parse_tool_config(deep), std::nullopt);
  EXPECT_EQ(read_tool_config(), ToolConfig{});

  // Write a valid file first, so the test can check that the refused deep write leaves it byte for
  // byte as it was.
  write_tool_config({});
  const std::string before = read_all(env.dir / "tools.json");
  json value = json::array();
  // Builds the nested value in a loop, wrapping the previous array in a new one by moving it, so
  // building needs no recursion.
  for (std::size_t i = 0; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  ToolConfig config;
  config.tools["bat"].settings.emplace("theme", std::move(value));
  // The deep value is refused with velto::Error before tools.json is touched.
  EXPECT_THROW(write_tool_config(config), velto::Error);
  EXPECT_EQ(read_all(env.dir / "tools.json"), before);
}

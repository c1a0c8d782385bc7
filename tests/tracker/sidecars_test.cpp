#include "tracker/sidecars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace watcher = velto::tracker::watcher;
namespace fs = std::filesystem;
using velto::testing::TempDir;
using velto::testing::write_file;
using namespace std::chrono_literals;

namespace {

struct NameCase {
  const char* name;
  std::optional<std::uint32_t> shell;
  const char* agent;
  const char* instance;
};

TEST(ParseSidecar, ReadsShellAgentAndInstanceFromTheName) {
  const NameCase cases[] = {
      {"velto-start-12-claude-812-x", 12, "claude", "812-x"},
      {"velto-start-12-claude", 12, "claude", ""},
      {"velto-start-+12-codex-7", 12, "codex", "7"},
      {"velto-start-4294967295-opencode-1", 4294967295u, "opencode", "1"},
      {"velto-start-4294967296-opencode-1", std::nullopt, "", ""},  // past 32 bits
      {"velto-start-12", std::nullopt, "", ""},
      {"velto-start-12-", std::nullopt, "", ""},
      {"velto-start-x-claude-1", std::nullopt, "", ""},
      {"velto-start--claude-1", std::nullopt, "", ""},
      {"velto-start-+-claude-1", std::nullopt, "", ""},
      {"velto-bind-12-claude-1", std::nullopt, "", ""},  // another prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = watcher::parse_sidecar(c.name, watcher::start_prefix);
    ASSERT_EQ(parsed.has_value(), c.shell.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->shell_id, *c.shell);
    EXPECT_EQ(parsed->agent, c.agent);
    EXPECT_EQ(parsed->instance, c.instance);
  }
}

TEST(PlausibleSessionId, TakesOnlyPlainIdsOfBoundedLength) {
  EXPECT_TRUE(watcher::plausible_session_id("0199a1b2-c3d4.ses_x:Y"));
  EXPECT_TRUE(watcher::plausible_session_id(std::string(200, 'a')));
  EXPECT_FALSE(watcher::plausible_session_id(std::string(201, 'a')));
  EXPECT_FALSE(watcher::plausible_session_id(""));
  EXPECT_FALSE(watcher::plausible_session_id("a b"));
  EXPECT_FALSE(watcher::plausible_session_id("a\x1b[31m"));
  EXPECT_FALSE(watcher::plausible_session_id("../x/y"));
}

std::vector<std::string> summaries(const std::vector<watcher::SidecarNote>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    out.push_back(std::string(n.kind == watcher::SidecarNote::Kind::start ? "start " : "bind ") +
                  std::to_string(n.name.shell_id) + " " + n.name.agent + " " + n.name.instance +
                  (n.session_id.empty() ? "" : " " + n.session_id));
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TakeSidecars, StartsThenBindsBecomeNotesAndAreRemoved) {
  TempDir dir;
  write_file(dir / "velto-bind-3-claude-9", "sess-1\n");
  write_file(dir / "velto-start-3-claude-9", "start\n");
  write_file(dir / "velto-start-4-codex-10", "start\n");
  write_file(dir / "velto-start-x", "start\n");        // does not parse: removed, no note
  write_file(dir / "velto-bind-x", "sess-2\n");        // does not parse: stays
  write_file(dir / "velto-bind-5-opencode-1", "\n");   // only white space: removed, no note
  write_file(dir / "velto-bind-6-claude-1", "a b\n");  // no plain id: removed, no note
  write_file(dir / "velto-bind-7-claude-1", std::string(watcher::sidecar_max_bytes + 1, 'a'));
  write_file(dir / "other-file", "x");

  const auto notes = watcher::take_sidecars(dir.path(), std::chrono::system_clock::now());
  EXPECT_EQ(summaries(notes), (std::vector<std::string>{"start 3 claude 9", "start 4 codex 10",
                                                        "bind 3 claude 9 sess-1"}));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other-file", "velto-bind-x"}));
}

TEST(TakeSidecars, AnEmptyBindWaitsForItsWriterThenGoesAfterTheGrace) {
  TempDir dir;
  const fs::path bind = dir / "velto-bind-3-claude-9";
  write_file(bind, "");
  EXPECT_TRUE(watcher::take_sidecars(dir.path(), std::chrono::system_clock::now()).empty());
  ASSERT_TRUE(fs::exists(bind));

  write_file(bind, "sess-1\n");  // the wrapper has written it meanwhile
  EXPECT_EQ(summaries(watcher::take_sidecars(dir.path(), std::chrono::system_clock::now())),
            std::vector<std::string>{"bind 3 claude 9 sess-1"});
  EXPECT_FALSE(fs::exists(bind));

  write_file(bind, "");
  velto::testing::make_older(bind, watcher::empty_bind_grace + 1s);
  EXPECT_TRUE(watcher::take_sidecars(dir.path(), std::chrono::system_clock::now()).empty());
  EXPECT_FALSE(fs::exists(bind));
}

TEST(TakeSidecars, LinksAndFifosAreNeverFollowedOrRead) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "id", "sess-secret\n");
  fs::create_symlink(elsewhere / "id", dir / "velto-bind-3-claude-9");
  fs::create_symlink(elsewhere / "id", dir / "velto-start-3-claude-9");
  velto::testing::make_fifo(dir / "velto-bind-4-claude-9");
  velto::testing::make_fifo(dir / "velto-start-4-claude-9");
  fs::create_directory(dir / "velto-bind-5-claude-9");

  EXPECT_TRUE(watcher::take_sidecars(dir.path(), std::chrono::system_clock::now()).empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velto-bind-5-claude-9"});
  EXPECT_EQ(velto::testing::read_all(elsewhere / "id"), "sess-secret\n");
}

TEST(TakeSidecars, ALinkedDirectoryIsNotRead) {
  TempDir real;
  write_file(real / "velto-start-3-claude-9", "start\n");
  TempDir holder;
  fs::create_symlink(real.path(), holder / "sidecars");
  EXPECT_TRUE(
      watcher::take_sidecars(holder / "sidecars", std::chrono::system_clock::now()).empty());
  EXPECT_TRUE(fs::exists(real / "velto-start-3-claude-9"));
}

TEST(ClearSidecars, RemovesStartBindAndMarkerFilesOnly) {
  TempDir dir;
  write_file(dir / "velto-start-3-claude-9", "start\n");
  write_file(dir / "velto-bind-3-claude-9", "s\n");
  write_file(dir / "velto-bind-x", "s\n");
  write_file(dir / "velto-ts-12", "");
  write_file(dir / "keep", "");
  fs::create_directory(dir / "velto-ts-dir");
  watcher::clear_sidecars(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"keep", "velto-ts-dir"}));
}

}  // namespace

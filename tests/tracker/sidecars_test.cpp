#include "tracker/detail/sidecars.hpp"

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

std::vector<watcher::SidecarNote> take(const fs::path& run) {
  return watcher::take_sidecars(run, std::chrono::system_clock::now());
}

TEST(TakeSidecars, StartsThenBindsBecomeNotesAndAreRemoved) {
  TempDir run;
  const fs::path three = run / "3";
  write_file(three / "velto-bind-3-claude-9", "sess-1\n");
  write_file(three / "velto-start-3-claude-9", "start\n");
  write_file(run / "4" / "velto-start-4-codex-10", "start\n");
  write_file(three / "velto-start-x", "start\n");        // does not parse: removed, no note
  write_file(three / "velto-bind-x", "sess-2\n");        // does not parse: removed, no note
  write_file(three / "velto-bind-3-opencode-1", "\n");   // only white space: removed, no note
  write_file(three / "velto-bind-3-claude-1", "a b\n");  // no plain id: removed, no note
  write_file(three / "velto-bind-3-claude-2", std::string(watcher::sidecar_max_bytes + 1, 'a'));
  write_file(three / "other-file", "x");  // no note at all: removed

  EXPECT_EQ(
      summaries(take(run.path())),
      (std::vector<std::string>{"start 3 claude 9", "bind 3 claude 9 sess-1", "start 4 codex 10"}));
  EXPECT_TRUE(fs::is_empty(three));
  EXPECT_TRUE(fs::is_empty(run / "4"));
}

// A shell writes its own directory only, so a note there that names another shell is no
// wrapper's: it is dropped, and the shell it names hears nothing of it.
TEST(TakeSidecars, ANoteNamingAnotherShellThanItsDirectoryIsDropped) {
  struct Case {
    const char* dir;
    const char* name;
    const char* content;
    const char* note;  // empty: none
  };
  const Case cases[] = {
      {"1", "velto-start-1-claude-5", "start\n", "start 1 claude 5"},
      {"1", "velto-start-+1-claude-6", "start\n", "start 1 claude 6"},
      {"1", "velto-bind-1-claude-5", "sess-1\n", "bind 1 claude 5 sess-1"},
      {"1", "velto-start-2-claude-7", "start\n", ""},
      {"1", "velto-bind-2-claude-7", "sess-2\n", ""},
      {"1", "velto-start-4294967295-codex-8", "start\n", ""},
      {"2", "velto-bind-1-opencode-9", "ses_3\n", ""},
      {"2", "velto-start-2-opencode-9", "start\n", "start 2 opencode 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
    TempDir run;
    fs::create_directory(run / "2");  // the shell named, with nothing of its own
    write_file(run / c.dir / c.name, c.content);
    const auto notes = take(run.path());
    EXPECT_EQ(summaries(notes),
              *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(run / c.dir));
  }
}

TEST(TakeSidecars, OnlyDirectoriesNamedByAShellIdAreRead) {
  TempDir run;
  for (const char* dir : {"01", "+1", "x", "4294967296", "velto-start-1-claude-1"}) {
    write_file(run / dir / "velto-start-1-claude-1", "start\n");
  }
  write_file(run / "velto-start-1-claude-2", "start\n");
  TempDir real;
  write_file(real / "velto-start-5-claude-1", "start\n");
  fs::create_directory_symlink(real.path(), run / "5");

  EXPECT_TRUE(take(run.path()).empty());
  EXPECT_TRUE(fs::exists(run / "01" / "velto-start-1-claude-1"));
  EXPECT_TRUE(fs::exists(run / "velto-start-1-claude-2"));
  EXPECT_TRUE(fs::exists(real / "velto-start-5-claude-1"));
}

TEST(TakeSidecars, APassReadsABoundedNumberOfNamesAndRemovesWhatIsNoNote) {
  TempDir run;
  const fs::path dir = run / "1";
  const std::size_t junk = watcher::sidecar_names_max + 44;
  for (std::size_t i = 0; i < junk; ++i) write_file(dir / ("junk-" + std::to_string(i)), "");
  write_file(dir / "velto-start-1-claude-1", "start\n");

  std::vector<std::string> notes = summaries(take(run.path()));
  auto left = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(static_cast<std::size_t>(left), junk + 1 - watcher::sidecar_names_max);
  const auto more = summaries(take(run.path()));
  notes.insert(notes.end(), more.begin(), more.end());
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(notes, std::vector<std::string>{"start 1 claude 1"});
}

TEST(TakeSidecars, AnEmptyBindWaitsForItsWriterThenGoesAfterTheGrace) {
  TempDir run;
  const fs::path bind = run / "3" / "velto-bind-3-claude-9";
  // Taken as of its writing: young however long a loaded machine takes to get to it.
  const auto written = std::chrono::system_clock::now();
  write_file(bind, "");
  EXPECT_TRUE(watcher::take_sidecars(run.path(), written).empty());
  ASSERT_TRUE(fs::exists(bind));

  write_file(bind, "sess-1\n");  // the wrapper has written it meanwhile
  EXPECT_EQ(summaries(take(run.path())), std::vector<std::string>{"bind 3 claude 9 sess-1"});
  EXPECT_FALSE(fs::exists(bind));

  write_file(bind, "");
  velto::testing::make_older(bind, watcher::empty_bind_grace + 1s);
  EXPECT_TRUE(take(run.path()).empty());
  EXPECT_FALSE(fs::exists(bind));
}

TEST(TakeSidecars, LinksAndFifosAreNeverFollowedOrRead) {
  TempDir run;
  const fs::path dir = run / "3";
  fs::create_directory(dir);
  TempDir elsewhere;
  write_file(elsewhere / "id", "sess-secret\n");
  fs::create_symlink(elsewhere / "id", dir / "velto-bind-3-claude-9");
  fs::create_symlink(elsewhere / "id", dir / "velto-start-3-claude-9");
  velto::testing::make_fifo(dir / "velto-bind-3-claude-8");
  velto::testing::make_fifo(dir / "velto-start-3-claude-8");
  fs::create_directory(dir / "velto-bind-3-claude-7");      // empty: removed
  write_file(dir / "velto-start-3-claude-6" / "keep", "");  // not empty: stays

  EXPECT_TRUE(take(run.path()).empty());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"velto-start-3-claude-6"});
  EXPECT_EQ(velto::testing::read_all(elsewhere / "id"), "sess-secret\n");
}

TEST(TakeSidecars, ALinkedDirectoryIsNotRead) {
  TempDir real;
  write_file(real / "3" / "velto-start-3-claude-9", "start\n");
  TempDir holder;
  fs::create_symlink(real.path(), holder / "sidecars");
  EXPECT_TRUE(take(holder / "sidecars").empty());
  EXPECT_TRUE(fs::exists(real / "3" / "velto-start-3-claude-9"));
}

TEST(ClearSidecars, EmptiesTheShellDirectoriesOnly) {
  TempDir run;
  write_file(run / "3" / "velto-start-3-claude-9", "start\n");
  write_file(run / "3" / "velto-bind-3-claude-9", "s\n");
  write_file(run / "3" / "velto-bind-x", "s\n");
  write_file(run / "4" / "other", "");
  write_file(run / "4" / "dir" / "keep", "");
  write_file(run / "x" / "velto-start-3-claude-9", "start\n");
  watcher::clear_sidecars(run.path());
  EXPECT_EQ(names_in(run.path()), (std::vector<std::string>{"3", "4", "x"}));
  EXPECT_TRUE(fs::is_empty(run / "3"));
  EXPECT_EQ(names_in(run / "4"), std::vector<std::string>{"dir"});
  EXPECT_TRUE(fs::exists(run / "x" / "velto-start-3-claude-9"));
}

}  // namespace

// The tracker watcher over real files in a temporary home, sending into a real bounded channel
// whose receiving end the test holds (the controller's side).
#include "tracker/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log/logging.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/opencode_db.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/tracker_fixture.hpp"
#include "tracker/line_buffer.hpp"
#include "tracker/types.hpp"

namespace watcher = velto::tracker::watcher;
namespace types = velto::tracker::types;
namespace pb = velto_core::proto;
namespace fs = std::filesystem;
namespace rt = velto::rt;
using nlohmann::json;
using velto::testing::TempDir;
using watcher::Kind;
using namespace std::chrono_literals;

namespace {

fs::path fixture(const char* relative) {
  return velto::testing::test_source(fs::path("tracker/fixtures") / relative);
}

// Appends `text` to `p` (creating it and its directories).
void append(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

types::TrackerEvent from_proto(const pb::AgentEvent& e) {
  return types::TrackerEvent{
      e.timestamp(),
      e.agent(),
      e.session_id(),
      e.event_type(),
      e.data(),
      e.has_cwd() ? std::optional<std::string>(e.cwd()) : std::nullopt,
      e.has_parent_session_id() ? std::optional<std::string>(e.parent_session_id()) : std::nullopt};
}

// "event_type session_id data"
std::string summary(const types::TrackerEvent& e) {
  return e.event_type + " " + e.session_id + " " + e.data;
}

std::vector<std::string> event_types(const std::vector<types::TrackerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// The log lines of the watcher, its debug lines included, while it lives.
class WatcherLog {
 public:
  WatcherLog() : logger_(velto::log::get("velto::tracker::watcher")), level_(logger_->level()) {
    logger_->set_level(spdlog::level::trace);
  }
  ~WatcherLog() { logger_->set_level(level_); }
  std::size_t count(std::string_view text) { return capture_.count(text); }
  std::vector<std::string> lines() { return capture_.lines(); }

 private:
  velto::log::Logger logger_;
  spdlog::level::level_enum level_;
  velto::testing::LogCapture capture_;
};

// A home with the agents' directories, a sidecar directory, and a watcher on a channel of
// `capacity` messages.
class Tracker {
 public:
  explicit Tracker(std::optional<std::string> filter, std::size_t capacity = 64)
      : channel_(rt::make_channel<pb::ClientUpdate>(capacity)),
        paths_(watcher::paths_in(home_.path(), home_ / "sidecars")),
        filter_(std::move(filter)) {
    fs::create_directories(paths_.claude_root);
    fs::create_directories(paths_.codex_root);
    fs::create_directory(*paths_.sidecar_dir);
    fs::permissions(*paths_.sidecar_dir, fs::perms::owner_all);
  }

  const watcher::Paths& paths() const { return paths_; }
  const fs::path& home() const { return home_.path(); }
  void set_opencode_db(const fs::path& db) { paths_.opencode_db = db; }
  void set_shell_writable(std::vector<fs::path> places) {
    paths_.shell_writable = std::move(places);
  }

  watcher::Watcher& start() {
    watcher_.emplace(paths_, filter_, channel_.tx);
    watcher_->start();
    return *watcher_;
  }

  // One tick, then every event it queued.
  std::vector<types::TrackerEvent> tick() {
    EXPECT_TRUE(watcher_->tick());
    return received();
  }

  std::vector<types::TrackerEvent> received() {
    std::vector<types::TrackerEvent> out;
    while (true) {
      auto got = channel_.rx.try_recv();
      if (got.status != rt::TryRecvStatus::ok) return out;
      EXPECT_TRUE(got.value->has_agent_event());
      out.push_back(from_proto(got.value->agent_event()));
    }
  }

  void close_receiver() { channel_.rx.close(); }
  const watcher::Watcher& state() const { return *watcher_; }

 private:
  TempDir home_;
  rt::Channel<pb::ClientUpdate> channel_;
  watcher::Paths paths_;
  std::optional<std::string> filter_;
  std::optional<watcher::Watcher> watcher_;
};

std::vector<types::TrackerEvent> without_first(std::vector<types::TrackerEvent> events) {
  if (!events.empty()) events.erase(events.begin());
  return events;
}

TEST(Watcher, ANewClaudeTranscriptAppendedLineByLineYieldsItsEventsOnceEachInOrder) {
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path project = tracker.paths().claude_root / "-work-p";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));

  std::vector<types::TrackerEvent> events;
  auto take = [&](std::vector<types::TrackerEvent> got) {
    for (auto& e : got) events.push_back(std::move(e));
  };
  append(project / "S1.jsonl", lines[0] + "\n");
  take(tracker.tick());
  // A line in two parts: parsed once, when its "\n" has come.
  const std::string& second = lines[1];
  append(project / "S1.jsonl", second.substr(0, second.size() / 2));
  const std::size_t before = events.size();
  take(tracker.tick());
  EXPECT_EQ(events.size(), before);
  append(project / "S1.jsonl", second.substr(second.size() / 2) + "\n");
  take(tracker.tick());
  for (std::size_t i = 2; i < lines.size(); ++i) {
    append(project / "S1.jsonl", lines[i] + "\n");
    take(tracker.tick());
    take(tracker.tick());  // nothing changed: nothing read again
  }

  ASSERT_FALSE(events.empty());
  const auto& early = events.front();
  EXPECT_EQ(summary(early), "session_start S1 {\"type\":\"session_start\"}");
  EXPECT_EQ(early.timestamp, "2026-01-02T03:04:05.000Z");  // the first line's
  EXPECT_EQ(early.cwd, "/work/p");
  velto::testing::expect_events(without_first(events), fixture("claude/turn.expected.jsonl"),
                                {.agent = "claude", .session_id = "S1"});
}

std::string with_cwd(std::string line, const std::string& cwd) {
  json value = json::parse(line);
  value["cwd"] = cwd;
  return value.dump() + "\n";
}

TEST(Watcher, OnlyTranscriptsOfTheSessionsDirectoryOrItsWorktreesAreReported) {
  Tracker tracker("/work/p");
  tracker.start();
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  struct Case {
    const char* file;
    const char* cwd;
    bool reported;
  } cases[] = {
      {"-work-p/IN.jsonl", "/work/p/src", true},
      {"-work-p--claude-worktrees-w1/WT.jsonl", "/work/p/.claude/worktrees/w1", true},
      {"-elsewhere/OUT.jsonl", "/elsewhere", false},
      {"-work-pp/PP.jsonl", "/work/pp", false},
  };
  for (const auto& c : cases) {
    for (const auto& line : lines)
      append(tracker.paths().claude_root / c.file, with_cwd(line, c.cwd));
  }
  const auto events = tracker.tick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string id = fs::path(c.file).stem().string();
    const auto n = std::count_if(events.begin(), events.end(),
                                 [&](const auto& e) { return e.session_id == id; });
    EXPECT_EQ(n > 0, c.reported) << n;
  }
  // An ignored transcript stays ignored when it grows.
  append(tracker.paths().claude_root / "-elsewhere/OUT.jsonl", with_cwd(lines[0], "/work/p"));
  EXPECT_TRUE(tracker.tick().empty());
}

TEST(Watcher, TranscriptsRecentAtStartAreFollowedFromTheirEndOthersFromTheirStart) {
  Tracker tracker("/work/p");
  const fs::path project = tracker.paths().claude_root / "-work-p";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  append(project / "RECENT.jsonl", lines[0] + "\n");
  append(project / "OLD.jsonl", lines[0] + "\n");
  velto::testing::make_older(project / "OLD.jsonl", watcher::recent_window + 60s);
  tracker.start();
  EXPECT_TRUE(tracker.tick().empty());

  append(project / "RECENT.jsonl", lines[1] + "\n");
  append(project / "OLD.jsonl", lines[1] + "\n");
  const auto events = tracker.tick();
  std::vector<std::string> recent, old;
  for (const auto& e : events) (e.session_id == "RECENT" ? recent : old).push_back(e.event_type);
  // Only the appended line, its session_start told as session_info; no early session_start.
  EXPECT_EQ(recent, (std::vector<std::string>{"token_usage", "session_info", "assistant_message",
                                              "tool_call", "file_change"}));
  // Read whole, as new: the early session_start, then both lines.
  EXPECT_EQ(old, (std::vector<std::string>{"session_start", "user_message", "token_usage",
                                           "session_start", "assistant_message", "tool_call",
                                           "file_change"}));
}

TEST(Watcher, AChangeIsSeenBySizeWhenTheModificationTimeStaysTheSame) {
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path file = tracker.paths().claude_root / "-work-p/S1.jsonl";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  // A coarse clock, or a writer that keeps the time: both appends show the same time.
  const timespec same[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  append(file, lines[0] + "\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
  EXPECT_EQ(event_types(tracker.tick()),
            (std::vector<std::string>{"session_start", "user_message"}));
  append(file, lines[3] + "\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
  EXPECT_EQ(event_types(tracker.tick()),
            (std::vector<std::string>{"token_usage", "session_start", "assistant_message",
                                      "turn_complete"}));
}

TEST(Watcher, ACodexSessionFileAppendedLineByLineYieldsItsEventsOnceEachInOrder) {
  Tracker tracker("/work/app");
  tracker.start();
  const fs::path file = tracker.paths().codex_root / "2026/03/04/rollout-stem.jsonl";
  std::vector<types::TrackerEvent> events;
  for (const auto& line : velto::testing::read_lines(fixture("codex/turn.jsonl"))) {
    append(file, line + "\n");
    for (auto& e : tracker.tick()) events.push_back(std::move(e));
  }
  EXPECT_TRUE(tracker.tick().empty());
  // No early session_start for Codex: exactly the parser's events.
  velto::testing::expect_events(
      events, fixture("codex/turn.expected.jsonl"),
      {.agent = "codex", .session_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"});

  Tracker other("/elsewhere");
  other.start();
  for (const auto& line : velto::testing::read_lines(fixture("codex/turn.jsonl"))) {
    append(other.paths().codex_root / "2026/03/04/rollout-stem.jsonl", line + "\n");
  }
  EXPECT_TRUE(other.tick().empty());
}

TEST(Watcher, AnOpenCodeDatabaseUpdatedBetweenTicksYieldsOnlyWhatIsNew) {
  velto::testing::OpencodeDb db;
  Tracker tracker("/work/app");
  tracker.set_opencode_db(db.path());
  tracker.start();
  EXPECT_TRUE(tracker.tick().empty());

  const std::int64_t t = types::millis_since_epoch(std::chrono::system_clock::now()) + 1000;
  db.session("ses_1", "/work/app");
  db.session("ses_2", "/elsewhere");
  db.message("m1", "ses_1", t, {{"role", "user"}});
  db.message("m2", "ses_2", t, {{"role", "user"}});
  db.part("p1", "m1", t, {{"type", "text"}, {"text", "hello"}});
  db.part("p2", "m2", t, {{"type", "text"}, {"text", "not ours"}});
  const auto first = tracker.tick();
  EXPECT_EQ(event_types(first), (std::vector<std::string>{"session_start", "user_message"}));
  for (const auto& e : first) {
    EXPECT_EQ(e.session_id, "ses_1");
    EXPECT_EQ(e.cwd, "/work/app");
  }

  db.message("m3", "ses_1", t + 1, {{"role", "assistant"}});
  db.part("p3", "m3", t + 1, {{"type", "text"}, {"text", "hi there"}});
  EXPECT_EQ(event_types(tracker.tick()), std::vector<std::string>{"assistant_message"});
  EXPECT_TRUE(tracker.tick().empty());
}

TEST(Watcher, SidecarsBecomeEventsAndAreRemovedOthersAreLeftAlone) {
  Tracker tracker("/work/p");
  const fs::path sidecars = *tracker.paths().sidecar_dir;
  const fs::path three = sidecars / "3";
  const fs::path four = sidecars / "4";
  TempDir other_session;  // another live session's sidecar directory
  velto::testing::write_file(sidecars / "1" / "velto-start-1-claude-5", "start\n");  // stale
  velto::testing::write_file(other_session / "2" / "velto-start-2-claude-6", "start\n");
  tracker.start();
  EXPECT_FALSE(fs::exists(sidecars / "1" / "velto-start-1-claude-5"));
  EXPECT_TRUE(tracker.tick().empty());

  velto::testing::write_file(three / "velto-start-3-opencode-9", "start\n");
  velto::testing::write_file(three / "velto-bind-3-opencode-9", "ses_1\n");
  // Shell 3 naming shell 4: nothing reaches shell 4's viewers.
  velto::testing::write_file(three / "velto-start-4-claude-2", "start\n");
  velto::testing::write_file(three / "velto-bind-4-claude-2", "ses_2\n");
  fs::create_directory(four);
  fs::create_symlink(other_session / "2" / "velto-start-2-claude-6",
                     four / "velto-start-4-claude-1");
  velto::testing::make_fifo(four / "velto-bind-4-claude-1");
  const auto events = tracker.tick();
  std::vector<std::string> got;
  for (const auto& e : events) {
    got.push_back(e.agent + " " + summary(e));
    EXPECT_EQ(e.cwd, "/work/p");
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "opencode agent_start  {\"inst\":\"9\",\"shell_id\":3}",
                     "opencode session_bind ses_1 {\"inst\":\"9\",\"shell_id\":3}"}));
  EXPECT_TRUE(fs::is_empty(three));
  EXPECT_TRUE(fs::is_empty(four));
  EXPECT_TRUE(fs::exists(other_session / "2" / "velto-start-2-claude-6"));
}

TEST(Watcher, WithoutADirectoryFilterOnlySidecarsAreFollowedWithAWarning) {
  WatcherLog log;
  velto::testing::OpencodeDb db;
  Tracker tracker(std::nullopt);
  tracker.set_opencode_db(db.path());
  tracker.start();
  EXPECT_EQ(log.count("the agent tracker follows only the sidecars"), 1u);
  for (const auto& line : velto::testing::read_lines(fixture("claude/turn.jsonl"))) {
    append(tracker.paths().claude_root / "-work-p/S1.jsonl", line + "\n");
  }
  const std::int64_t t = types::millis_since_epoch(std::chrono::system_clock::now()) + 1000;
  db.session("ses_1", "/work/app");
  db.message("m1", "ses_1", t, {{"role", "user"}});
  db.part("p1", "m1", t, {{"type", "text"}, {"text", "hello"}});
  velto::testing::write_file(*tracker.paths().sidecar_dir / "3" / "velto-start-3-claude-9",
                             "start\n");

  const auto events = tracker.tick();
  ASSERT_EQ(event_types(events), std::vector<std::string>{"agent_start"});
  EXPECT_EQ(events[0].cwd, std::nullopt);
}

TEST(Watcher, HostileTranscriptLinesAreSkippedAndTheTranscriptGoesOn) {
  WatcherLog log;
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path project = tracker.paths().claude_root / "-work-p";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  // A FIFO and a link named like transcripts: never opened, so never waited on.
  velto::testing::make_fifo(project / "FIFO.jsonl");
  fs::create_symlink(fixture("claude/turn.jsonl"), project / "LINK.jsonl");

  std::string hostile = lines[0] + "\n";
  hostile += std::string(200'000, '[') + std::string(200'000, ']') + "\n";    // nested deep
  hostile += "{\"type\":\"user\",\"cwd\":\"/work/p\",\"x\":\"\xff\xfe\"}\n";  // not UTF-8
  hostile += std::string(velto::tracker::line_cap + 1, ' ') + "\n";           // too long
  hostile += "not json\n";
  append(project / "S1.jsonl", hostile);
  const auto first = tracker.tick();
  EXPECT_EQ(event_types(first), (std::vector<std::string>{"session_start", "user_message"}));
  EXPECT_EQ(log.count("tracker: dropped transcript lines longer than the cap"), 1u);
  EXPECT_EQ(log.count("tracker: skipped transcript lines that are not JSON count=3"), 1u);
  EXPECT_EQ(log.count("tracker: skipping a transcript that is not a regular file"), 2u);

  append(project / "S1.jsonl", lines[1] + "\n");
  const auto second = tracker.tick();
  EXPECT_EQ(log.count("tracker: skipping a transcript that is not a regular file"), 2u);
  EXPECT_EQ(event_types(second),
            (std::vector<std::string>{"token_usage", "session_start", "assistant_message",
                                      "tool_call", "file_change"}));
  for (const auto& e : second) EXPECT_EQ(e.session_id, "S1");
}

// Whole fixture transcript `name` ("claude/turn.jsonl"), appended to `file`.
void append_fixture(const fs::path& file, const char* name) {
  for (const auto& line : velto::testing::read_lines(fixture(name))) append(file, line + "\n");
}

TEST(Watcher, OnlyTheUsersOwnLinksToTheAgentDirectoriesAreFollowed) {
  // Users keep ~/.claude, ~/.codex or the transcript roots in them elsewhere through links of
  // their own (a dotfile manager's). A sandboxed shell that can write one of these places
  // (the agent directories it is bridged to, its workspace) could swap a root, or a directory
  // below it, for a link to a place it cannot read itself: links there are not followed, nor
  // any below a root.
  enum class Link { root, inner, agent_dir };
  enum class Writable { nothing, agent_dir, home };
  struct Case {
    const char* name;
    Kind kind;
    Link link;
    Writable writable;
    bool reported;
  } cases[] = {
      {"the user's claude root", Kind::claude, Link::root, Writable::nothing, true},
      {"the user's codex root", Kind::codex, Link::root, Writable::nothing, true},
      {"a claude root in a bridged ~/.claude", Kind::claude, Link::root, Writable::agent_dir,
       false},
      {"a codex root in a bridged ~/.codex", Kind::codex, Link::root, Writable::agent_dir, false},
      {"directory below the claude root", Kind::claude, Link::inner, Writable::nothing, false},
      {"directory below the codex root", Kind::codex, Link::inner, Writable::nothing, false},
      {"the user's ~/.claude", Kind::claude, Link::agent_dir, Writable::agent_dir, true},
      {"the user's ~/.codex", Kind::codex, Link::agent_dir, Writable::nothing, true},
      {"~/.claude in a workspace of home", Kind::claude, Link::agent_dir, Writable::home, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool claude = c.kind == Kind::claude;
    Tracker tracker(claude ? "/work/p" : "/work/app");
    const fs::path root = claude ? tracker.paths().claude_root : tracker.paths().codex_root;
    if (c.writable == Writable::agent_dir) tracker.set_shell_writable({root.parent_path()});
    if (c.writable == Writable::home) tracker.set_shell_writable({tracker.home()});
    WatcherLog log;
    tracker.start();
    const char* transcript = claude ? "claude/turn.jsonl" : "codex/turn.jsonl";
    // The same transcript in the real root is reported.
    append_fixture(root / "deep/S0.jsonl", transcript);
    ASSERT_FALSE(tracker.tick().empty());

    TempDir elsewhere;
    switch (c.link) {
      case Link::root:
        fs::remove_all(root);
        fs::create_directory_symlink(elsewhere.path(), root);
        break;
      case Link::inner:
        fs::create_directory_symlink(elsewhere.path(), root / "elsewhere");
        break;
      case Link::agent_dir:
        fs::rename(root.parent_path(), elsewhere / "agent");
        fs::create_directory_symlink(elsewhere / "agent", root.parent_path());
        break;
    }
    const fs::path target =
        c.link == Link::agent_dir ? elsewhere / "agent" / root.filename() : elsewhere.path();
    append_fixture(target / "deep/secret.jsonl", transcript);
    EXPECT_EQ(!tracker.tick().empty(), c.reported);
    // A root that is skipped is said once, not at every tick.
    append_fixture(target / "deep/later.jsonl", transcript);
    EXPECT_EQ(!tracker.tick().empty(), c.reported);
    const bool root_refused = !c.reported && c.link != Link::inner;
    EXPECT_EQ(log.count("not following a transcript root"), root_refused ? 1u : 0u);
  }
}

// Peak resident memory in bytes since reset_peak_rss; nothing where it cannot be read.
std::optional<std::uint64_t> peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST(Watcher, AHundredMebibyteLineIsDroppedWithoutHoldingIt) {
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path file = tracker.paths().claude_root / "-work-p/S1.jsonl";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  append(file, lines[0] + "\n");
  {
    const std::string piece(1 << 20, 'x');
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "{\"big\":\"";
    for (int i = 0; i < 100; ++i) out << piece;
    out << "\"}\n" << lines[1] << "\n";
  }
  if (!reset_peak_rss() || !peak_rss()) GTEST_SKIP() << "peak memory cannot be measured here";
  const std::uint64_t before = *peak_rss();

  std::vector<types::TrackerEvent> events;
  // Read at most tick_read_budget a tick: two ticks reach the end.
  for (int i = 0; i < 3; ++i) {
    for (auto& e : tracker.tick()) events.push_back(std::move(e));
  }
  const std::uint64_t grown = *peak_rss() - before;
  EXPECT_LT(grown, std::uint64_t{48} << 20) << "bytes";
  EXPECT_EQ(
      event_types(events),
      (std::vector<std::string>{"session_start", "user_message", "token_usage", "session_start",
                                "assistant_message", "tool_call", "file_change"}));
  EXPECT_LE(tracker.state().files().at(file).lines.pending.capacity(), velto::tracker::line_cap);
}

// `p` made `size` bytes long without writing them: a file without a "\n" that costs no disk.
void make_sparse(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

TEST(Watcher, NothingIsKeptOfATranscriptOnceItIsGone) {
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path project = tracker.paths().claude_root / "-work-p";
  // Each one leaves a line just short of the cap unfinished.
  for (int i = 0; i < 16; ++i) {
    const fs::path file = project / ("s" + std::to_string(i) + ".jsonl");
    make_sparse(file, velto::tracker::line_cap - 1);
    EXPECT_TRUE(tracker.tick().empty());
    fs::remove(file);
  }
  EXPECT_TRUE(tracker.tick().empty());
  EXPECT_TRUE(tracker.state().files().empty());

  // A transcript made again under a gone one's name is a new one, read from its start.
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  append(project / "S1.jsonl", lines[0] + "\n" + lines[1] + "\n");
  EXPECT_FALSE(tracker.tick().empty());
  fs::remove(project / "S1.jsonl");
  EXPECT_TRUE(tracker.tick().empty());
  append(project / "S1.jsonl", lines[0] + "\n");
  EXPECT_EQ(event_types(tracker.tick()),
            (std::vector<std::string>{"session_start", "user_message"}));
}

// A walk that misses a directory for a while (moved away and back, or not openable just then)
// does not make its transcripts new: unchanged, they go on where they were.
TEST(Watcher, TranscriptsMissedByAWalkAndBackUnchangedAreNotReadAgain) {
  Tracker tracker("/work/p");
  const fs::path project = tracker.paths().claude_root / "-work-p";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  append(project / "RECENT.jsonl", lines[0] + "\n");
  append(project / "OLD.jsonl", lines[0] + "\n" + lines[1] + "\n");
  velto::testing::make_older(project / "OLD.jsonl", watcher::recent_window + 60s);
  tracker.start();
  EXPECT_TRUE(tracker.tick().empty());

  const fs::path away = tracker.paths().claude_root.parent_path() / "away";
  fs::rename(project, away);
  EXPECT_TRUE(tracker.tick().empty());
  fs::rename(away, project);
  EXPECT_TRUE(tracker.tick().empty());

  // Still followed from where it was, and still told as registered at start.
  append(project / "RECENT.jsonl", lines[1] + "\n");
  std::vector<std::string> recent;
  for (const auto& e : tracker.tick()) {
    EXPECT_EQ(e.session_id, "RECENT");
    recent.push_back(e.event_type);
  }
  EXPECT_EQ(recent, (std::vector<std::string>{"token_usage", "session_info", "assistant_message",
                                              "tool_call", "file_change"}));
}

TEST(Watcher, UnfinishedLinesOfAllTranscriptsTogetherAreHeldOnlyUpToTheirCap) {
  Tracker tracker("/work/p");
  tracker.start();
  const fs::path project = tracker.paths().claude_root / "-work-p";
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(project / ("S" + std::to_string(i) + ".jsonl"));
    make_sparse(files.back(), velto::tracker::line_cap - 1);
  }
  EXPECT_TRUE(tracker.tick().empty());
  std::size_t held = 0;
  for (const auto& [path, state] : tracker.state().files()) held += state.lines.pending.size();
  EXPECT_LE(held, watcher::pending_total_cap);

  // Every transcript goes on with its next line, whether its unfinished one was kept or not.
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  for (const auto& file : files) append(file, "\n" + lines[0] + "\n");
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& e : tracker.tick()) got[e.session_id].push_back(e.event_type);
  for (const auto& file : files) {
    EXPECT_EQ(got[file.stem().string()], std::vector<std::string>{"user_message"})
        << file.filename();
  }
}

TEST(Watcher, AFullChannelDropsEventsWithALogLineAndTheWatcherGoesOn) {
  WatcherLog log;
  Tracker tracker("/work/p", 2);
  tracker.start();
  const fs::path file = tracker.paths().claude_root / "-work-p/S1.jsonl";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  append(file, lines[0] + "\n" + lines[1] + "\n");
  // The early session_start and user_message fill the channel; the rest is dropped.
  EXPECT_EQ(event_types(tracker.tick()),
            (std::vector<std::string>{"session_start", "user_message"}));
  EXPECT_EQ(log.count("tracker channel full, dropping event"), 5u);

  // Later lines are read on; what found the channel full is not sent again.
  append(file, lines[3] + "\n");
  EXPECT_EQ(event_types(tracker.tick()),
            (std::vector<std::string>{"token_usage", "session_start"}));
  EXPECT_EQ(log.count("tracker channel full, dropping event"), 7u);
}

TEST(Watcher, AClosedChannelEndsTheTicks) {
  Tracker tracker("/work/p");
  auto& w = tracker.start();
  EXPECT_TRUE(w.tick());
  tracker.close_receiver();
  EXPECT_FALSE(w.tick());
}

TEST(NextTick, MissedTicksAreSkippedNotCaughtUp) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds now;  // after t0, the deadline just served
    std::chrono::milliseconds next;
  } cases[] = {
      {0ms, 2000ms},     // on time
      {1999ms, 2000ms},  // a slow tick that ended in time
      {2000ms, 2000ms},  // exactly at the next deadline
      {2001ms, 4000ms},  // one missed: the next multiple
      {9000ms, 10000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(watcher::next_tick(t0, t0 + c.now, 2000ms), t0 + c.next);
  }
}

TEST(RunTracker, TicksOverTheHomesTranscriptsUntilTheChannelCloses) {
  velto::testing::IsolatedHome home;
  TempDir sidecars;
  const fs::path file = home.dir / "home/.claude/projects/-work-p/S1.jsonl";
  const auto lines = velto::testing::read_lines(fixture("claude/turn.jsonl"));
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(64);
  std::vector<std::string> got;
  bool started = false;
  velto::testing::run_async([&]() -> boost::asio::awaitable<void> {
    // Named first: g++ 12 destroys a temporary made inside a co_await expression twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    watcher::Setup setup{.cwd_filter = "/work/p", .sidecar_dir = sidecars.path(), .period = 20ms};
    boost::asio::co_spawn(executor, watcher::run_tracker(std::move(setup), std::move(tx)),
                          boost::asio::detached);
    // A launch note a tick after another until one arrives: the tracker has started (what was
    // there before its start it removes unread), so a transcript made now is a new one.
    auto launches = [&]() -> boost::asio::awaitable<void> {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      for (int n = 0; !started; ++n) {
        if (std::chrono::steady_clock::now() >= give_up) {
          rx.close();  // ends the test instead of hanging it
          co_return;
        }
        velto::testing::write_file(sidecars / "1" / ("velto-start-1-claude-" + std::to_string(n)),
                                   "s");
        co_await velto::testing::sleep_for(20ms);
      }
    };
    boost::asio::co_spawn(executor, launches(), boost::asio::detached);
    auto next = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      while (true) {
        auto update = co_await rx.recv();
        if (!update) co_return std::nullopt;
        if (update->agent_event().event_type() != "agent_start") {
          co_return update->agent_event().event_type();
        }
        started = true;
      }
    };
    auto first_launch = co_await rx.recv();
    CO_ASSERT_TRUE(first_launch.has_value());
    started = true;

    append(file, lines[0] + "\n");
    while (got.size() < 2) {
      auto type = co_await next();
      CO_ASSERT_TRUE(type.has_value());
      got.push_back(*type);
    }
    // Appended later, found by a later tick.
    append(file, lines[3] + "\n");
    while (got.size() < 6) {
      auto type = co_await next();
      CO_ASSERT_TRUE(type.has_value());
      got.push_back(*type);
    }
    rx.close();  // the tracker ends at its next tick, and with it the context's work
  });
  EXPECT_EQ(got, (std::vector<std::string>{"session_start", "user_message", "token_usage",
                                           "session_start", "assistant_message", "turn_complete"}));
}

}  // namespace

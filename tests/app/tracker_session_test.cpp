// The agent tracker in a whole session: the real binary against the fake session server, with
// a Claude Code transcript of the session's directory growing in its private home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_home.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/session_harness.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tracker_fixture.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;

// The fixture's line `index` as written in `cwd`, with its "\n".
std::string transcript_line(std::size_t index, const std::string& cwd) {
  const auto lines =
      testing::read_lines(testing::test_source("tracker/fixtures/claude/turn.jsonl"));
  nlohmann::json line = nlohmann::json::parse(lines.at(index));
  line["cwd"] = cwd;
  return line.dump() + "\n";
}

void append(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::vector<pb::AgentEvent> agent_events(testing::FakeSessionServer& server) {
  std::vector<pb::AgentEvent> out;
  for (const auto& u : testing::received_of_all(server, pb::ClientUpdate::kAgentEvent)) {
    out.push_back(u.agent_event());
  }
  return out;
}

// With the transcripts in ~/.claude/projects itself, and kept elsewhere through a link of the
// user's own, as a dotfile manager makes.
class TrackerSession : public ::testing::TestWithParam<bool> {};

TEST_P(TrackerSession, AGrowingTranscriptOfTheSessionsDirectoryReachesTheServer) {
  testing::BinaryHome binary;
  testing::FakeSessionServer server;
  // The session's directory: the one it runs in (no repository around it).
  const std::string dir = fs::canonical(binary.home.path()).string();
  const fs::path projects = binary.home / ".claude/projects";
  if (GetParam()) {
    fs::create_directories(binary.home / "dotfiles/claude-projects");
    fs::create_directories(projects.parent_path());
    fs::create_directory_symlink("../dotfiles/claude-projects", projects);
  }
  const fs::path ours = projects / "-session/S1.jsonl";
  const fs::path theirs = projects / "-elsewhere/S2.jsonl";
  // From an earlier day: not followed from its end, read whole once it grows.
  append(ours, transcript_line(0, dir));
  append(theirs, transcript_line(0, "/elsewhere"));
  testing::make_older(ours, 3h);
  testing::make_older(theirs, 3h);

  testing::TempDir tmp;  // the session's runtime directory goes below it
  testing::SpawnedProcess velto({VELTO_BINARY, "-q", "--no-app", "--no-browser", "--no-copy",
                                 "--server", server.url(), "--token", "T"},
                                binary.env({"NO_COLOR=1", "TMPDIR=" + tmp.path().string()}),
                                binary.home.path());
  ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty(); }, 30s))
      << "no stream; velto: " << velto.wait(5s) << ' ' << velto.err();

  // A wrapper's launch note in the sidecar directory of a shell of the session, again until one
  // is reported: then the tracker has started (what it finds at its start it removes unread).
  const fs::path sidecars =
      fs::canonical(tmp.path()) / ("velto-sidecars-" + std::to_string(velto.pid()));
  const fs::path shell_sidecars = sidecars / "1";
  std::size_t launches = 0;
  for (; launches < 300; ++launches) {
    if (fs::is_directory(sidecars)) {
      fs::create_directory(shell_sidecars);
      testing::write_file(shell_sidecars / ("velto-start-1-claude-" + std::to_string(launches)),
                          "s");
    }
    if (testing::wait_for_received(server, pb::ClientUpdate::kAgentEvent, 1, 100ms)) break;
  }
  ASSERT_LT(launches, 300u) << "no launch reported; velto: " << velto.err();
  auto transcript_events = [&] {
    std::vector<pb::AgentEvent> out;
    for (const auto& e : agent_events(server)) {
      if (e.event_type() != "agent_start") out.push_back(e);
    }
    return out;
  };
  // Polls, at most 30 s: a guard against a hung program, not a timing.
  auto wait_for_transcript_events = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (transcript_events().size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };

  append(ours, transcript_line(1, dir));
  append(theirs, transcript_line(1, "/elsewhere"));
  // The early session_start, the first line's user_message and the second line's five.
  ASSERT_TRUE(wait_for_transcript_events(7)) << transcript_events().size() << ' ' << velto.err();
  append(ours, transcript_line(3, dir));
  ASSERT_TRUE(wait_for_transcript_events(11)) << transcript_events().size() << ' ' << velto.err();

  // The run's sidecar directory goes as the run ends, with whatever is still in it.
  testing::write_file(shell_sidecars / "velto-bind-x", "S9\n");
  velto.send_signal(SIGTERM);
  EXPECT_EQ(velto.wait(30s), 0) << velto.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sidecars))) << sidecars;
  std::vector<std::string> got;
  for (const auto& e : transcript_events()) {
    EXPECT_EQ(e.agent(), "claude");
    EXPECT_EQ(e.session_id(), "S1");  // nothing of the other directory's transcript
    got.push_back(e.event_type());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"session_start", "user_message", "token_usage",
                                           "session_start", "assistant_message", "tool_call",
                                           "file_change", "token_usage", "session_start",
                                           "assistant_message", "turn_complete"}));
  const auto first = transcript_events().front();
  EXPECT_EQ(first.cwd(), dir);
  EXPECT_EQ(first.timestamp(), "2026-01-02T03:04:05.000Z");
}

INSTANTIATE_TEST_SUITE_P(Projects, TrackerSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Linked" : "InPlace"; });

}  // namespace
}  // namespace velto

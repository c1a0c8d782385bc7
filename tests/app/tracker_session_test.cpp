// The agent tracker in a whole session: the real binary against the fake session server, with
// a Claude Code transcript of the session's directory growing in its private home.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/binary_home.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/session_harness.hpp"
#include "support/spawned_process.hpp"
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

TEST(TrackerSession, AGrowingTranscriptOfTheSessionsDirectoryReachesTheServer) {
  testing::BinaryHome binary;
  testing::FakeSessionServer server;
  // The session's directory: the one it runs in (no repository around it).
  const std::string dir = fs::canonical(binary.home.path()).string();
  const fs::path projects = binary.home / ".claude/projects";
  const fs::path ours = projects / "-session/S1.jsonl";
  const fs::path theirs = projects / "-elsewhere/S2.jsonl";
  // From an earlier day: not followed from its end, read whole once it grows.
  append(ours, transcript_line(0, dir));
  append(theirs, transcript_line(0, "/elsewhere"));
  testing::make_older(ours, 3h);
  testing::make_older(theirs, 3h);

  testing::SpawnedProcess velto({VELTO_BINARY, "-q", "--no-app", "--no-browser", "--no-copy",
                                 "--server", server.url(), "--token", "T"},
                                binary.env({"NO_COLOR=1"}), binary.home.path());
  ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty(); }, 30s))
      << "no stream; velto: " << velto.wait(5s) << ' ' << velto.err();

  append(ours, transcript_line(1, dir));
  append(theirs, transcript_line(1, "/elsewhere"));
  // The early session_start, the first line's user_message and the second line's five.
  ASSERT_TRUE(testing::wait_for_received(server, pb::ClientUpdate::kAgentEvent, 7, 30s))
      << agent_events(server).size() << ' ' << velto.err();
  append(ours, transcript_line(3, dir));
  ASSERT_TRUE(testing::wait_for_received(server, pb::ClientUpdate::kAgentEvent, 11, 30s))
      << agent_events(server).size() << ' ' << velto.err();

  velto.send_signal(SIGTERM);
  EXPECT_EQ(velto.wait(30s), 0) << velto.err();
  std::vector<std::string> got;
  for (const auto& e : agent_events(server)) {
    EXPECT_EQ(e.agent(), "claude");
    EXPECT_EQ(e.session_id(), "S1");  // nothing of the other directory's transcript
    got.push_back(e.event_type());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"session_start", "user_message", "token_usage",
                                           "session_start", "assistant_message", "tool_call",
                                           "file_change", "token_usage", "session_start",
                                           "assistant_message", "turn_complete"}));
  const auto first = agent_events(server).front();
  EXPECT_EQ(first.cwd(), dir);
  EXPECT_EQ(first.timestamp(), "2026-01-02T03:04:05.000Z");
}

}  // namespace
}  // namespace velto

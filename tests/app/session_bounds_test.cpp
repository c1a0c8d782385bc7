// What a session of the built program holds in memory when its peers do not keep up: however
// many of them flood it, the program's peak resident memory grows by its budget and a constant
// at most, the same for one sender as for forty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "controller/shell_feed.hpp"
#include "crypto/sha256.hpp"
#include "files/read.hpp"
#include "files/reply.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/session_binary.hpp"
#include "support/session_harness.hpp"
#include "support/viewer.hpp"
#include "support/viewer_side.hpp"
#include "tunnel/forward.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::size_t mib = std::size_t{1} << 20;
// What the program may hold beyond a budget, whatever the number of senders: the message in
// hand on its way in or out (gRPC's buffers of it, the decoded message, the opened or serialised
// copy) and a sanitizer's shadow of it all.
constexpr std::size_t constant_part = 48 * mib;
// The same for terminal input, whose messages are at most a shell's overflow (4 MiB): gRPC's
// fixed receive window and the copies of the message in hand, with their shadow.
constexpr std::size_t input_constant_part = 24 * mib;

std::string in_mib(std::size_t bytes) { return std::to_string(bytes / mib) + " MiB"; }

// A tunnelled POST of `bytes` to the local server on `port`; its request id is set per send.
pb::ServerUpdate upload_to(int port, std::size_t bytes) {
  pb::ServerUpdate update;
  auto* request = update.mutable_tunnel_request();
  request->set_port(static_cast<std::uint32_t>(port));
  request->set_method("POST");
  request->set_uri("/upload");
  request->set_body(std::string(bytes, 'b'));
  return update;
}

// A session of the built program, flooded by its peers.
class BoundedSession : public testing::SessionBinaryTest {
 protected:
  BoundedSession() = default;
  explicit BoundedSession(testing::FakeServerOptions options)
      : testing::SessionBinaryTest(std::move(options)) {}

 public:
  testing::FakeSessionServer& server() { return server_; }
  fs::path home() const { return home_.path(); }
  const std::optional<std::string>& link() const { return link_; }

  // The program runs with AddressSanitizer's quarantine off (where it is built with it), so
  // that freed memory leaves at once and the peak follows what the program holds.
  std::unique_ptr<testing::SpawnedProcess> start_session(std::vector<std::string> options) {
    std::vector<std::string> all = {"-q",       "--no-app",    "--no-browser", "--no-copy",
                                    "--server", server_.url(), "--token",      "T"};
    all.insert(all.end(), options.begin(), options.end());
    auto velto = start(all, {"ASAN_OPTIONS=quarantine_size_mb=0:poison_heap=0:detect_leaks=0"});
    link_ = velto->read_line(30s);
    EXPECT_TRUE(link_) << velto->err();
    EXPECT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s));
    return velto;
  }

  // Pings the session and waits for the answer: everything sent before has been handled.
  void round_trip() {
    const std::uint64_t number = ++pings_;
    server_.send(0, testing::ping(number));
    ASSERT_TRUE(server_.wait_until(
        [&](const auto& s) {
          for (const auto& got : s[0].received) {
            if (got.update.has_pong() && got.update.pong() == number) return true;
          }
          return false;
        },
        120s));
  }

  // Sends `updates` and waits until the session has handled them: what the session holds then
  // is its own doing, not what gRPC read ahead of it in a flood.
  void deliver(const std::vector<pb::ServerUpdate>& updates) {
    for (const auto& update : updates) server_.send(0, update);
    round_trip();
  }

  std::optional<std::string> link_;
  std::uint64_t pings_ = 0;
};

// The number of senders: hostile peers that flood the session at once.
class SessionBounds : public BoundedSession, public ::testing::WithParamInterface<std::uint32_t> {};

// Shells that read nothing, each given replayed sealed input far past what one shell holds:
// what they hold together stays within the session's budget for held input. Sent message by
// message, or as a flood that the session reads as fast as it can (what gRPC reads ahead of
// the session then counts too).
void held_input_stays_within_budget(BoundedSession& t, std::uint32_t shells, bool flood) {
  const fs::path shell = t.home() / "shell-that-reads-nothing";
  // Raw and silent: what its terminal cannot take waits, nothing is discarded or echoed.
  testing::write_file(shell, "#!/bin/sh\nstty raw -echo\nexec /bin/sleep 100000\n");
  fs::permissions(shell, fs::perms::owner_all);
  auto velto = t.start_session({"--shell", shell.string()});
  ASSERT_TRUE(t.link());
  const testing::Viewer viewer(*t.link());
  for (std::uint32_t id = 1; id <= shells; ++id) testing::open_shell(t.server(), id);
  ASSERT_TRUE(testing::wait_for_received(t.server(), pb::ClientUpdate::kShellCreated, shells, 60s));
  ASSERT_TRUE(eventually(
      [&] { return testing::session_leaders_under(velto->pid()).size() == shells; }, 60s));
  t.round_trip();

  testing::reset_peak_resident(velto->pid());
  const std::size_t before = testing::resident_bytes(velto->pid());
  // The same sealed message again and again (it opens every time): the largest a shell takes,
  // four times over per shell.
  const std::string sealed =
      viewer.seal_input(0, std::string(controller::shell_overflow_byte_limit, 'x'));
  for (std::uint32_t id = 1; id <= shells; ++id) {
    pb::ServerUpdate input;
    input.mutable_terminal_input()->set_id(id);
    input.mutable_terminal_input()->set_data(sealed);
    input.mutable_terminal_input()->set_offset(0);
    for (int copy = 0; copy < 4; ++copy) {
      if (flood) {
        t.server().send(0, input);
      } else {
        t.deliver({input});
      }
    }
  }
  t.round_trip();
  const std::size_t growth = testing::peak_resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, controller::session_input_budget + input_constant_part) << in_mib(growth);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

TEST_P(SessionBounds, HeldInputStaysWithinTheSessionsBudget) {
  held_input_stays_within_budget(*this, GetParam(), false);
}

TEST_P(SessionBounds, HeldInputStaysWithinTheSessionsBudgetUnderAFlood) {
  held_input_stays_within_budget(*this, GetParam(), true);
}

// Tunnelled requests with large bodies for a local server that takes nothing: the bodies the
// session holds together stay within its budget for them, the others are refused.
TEST_P(SessionBounds, TunnelBodiesStayWithinTheSessionsBudget) {
  const std::uint32_t requests = GetParam();
  testing::LoopbackServer* local_ptr = nullptr;
  testing::LoopbackServer local(
      "local server that takes nothing", [&](int) { local_ptr->wait_for_stop(); }, 128);
  local_ptr = &local;
  auto velto = start_session({"--tunnel", std::to_string(local.port())});
  ASSERT_TRUE(link_);
  round_trip();

  testing::reset_peak_resident(velto->pid());
  const std::size_t before = testing::resident_bytes(velto->pid());
  pb::ServerUpdate update = upload_to(local.port(), 4 * mib);
  auto* request = update.mutable_tunnel_request();
  for (std::uint32_t id = 1; id <= requests; ++id) {
    request->set_request_id(id);
    deliver({update});
  }
  const std::size_t growth = testing::peak_resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, tunnel::ForwardLimits{}.body_budget + constant_part) << in_mib(growth);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// Tunnelled requests with large bodies for a local server that takes each whole and never
// answers: once a body is written it is gone from the session's memory, though its request
// waits for an answer (what the session holds now, not its peak, which a body on its way in
// makes).
TEST_F(SessionBounds, WrittenTunnelBodiesAreGivenBack) {
  constexpr std::size_t body = 30'000'000;
  std::atomic<std::size_t> taken{0};  // requests whose whole body the local server read
  testing::LoopbackServer* local_ptr = nullptr;
  testing::LoopbackServer local(
      "local server that never answers",
      [&](int fd) {
        std::string buffer(1 << 16, '\0');
        std::size_t got = 0;
        for (ssize_t n; got < body && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
          got += static_cast<std::size_t>(n);
        }
        if (got >= body) ++taken;
        local_ptr->wait_for_stop();
      },
      128);
  local_ptr = &local;
  auto velto = start_session({"--tunnel", std::to_string(local.port())});
  ASSERT_TRUE(link_);
  round_trip();

  const std::size_t before = testing::resident_bytes(velto->pid());
  pb::ServerUpdate update = upload_to(local.port(), body);
  auto* request = update.mutable_tunnel_request();
  constexpr std::uint32_t requests = 40;
  for (std::uint32_t id = 1; id <= requests; ++id) {
    request->set_request_id(id);
    deliver({update});
  }
  // Each request that found a slot has written its body and waits for the answer; the others
  // have been refused, those that waited for a slot with their bodies among them.
  const std::size_t running = tunnel::ForwardLimits{}.max_running;
  ASSERT_TRUE(eventually([&] { return taken.load() >= running; }, 60s)) << taken.load();
  ASSERT_TRUE(
      testing::wait_for_received(server_, pb::ClientUpdate::kTunnelError, requests - running, 60s));
  const std::size_t growth = testing::resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, tunnel::ForwardLimits{}.body_budget + constant_part) << in_mib(growth);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(Senders, SessionBounds, ::testing::Values(1u, 40u),
                         [](const auto& info) { return std::to_string(info.param); });

// A burst of file reads: how many, of which size, and whether the server stops reading
// while they come.
struct ReadBurst {
  const char* name;
  std::uint32_t reads;
  std::size_t bytes;
  bool server_stops;
};

// What the server received of each answer; the data itself is dropped on arrival (hundreds of
// large answers would otherwise stay in the test's memory).
struct ReceivedAnswers {
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::string>> by_id;  // "<size> <sha256>" or the error
};

// A server whose receive window stays small: once it stops reading, the session's writes stall.
class FileAnswerBounds : public BoundedSession, public ::testing::WithParamInterface<ReadBurst> {
 protected:
  FileAnswerBounds() : FileAnswerBounds(std::make_shared<ReceivedAnswers>()) {}

  std::shared_ptr<ReceivedAnswers> answers_;

 private:
  explicit FileAnswerBounds(std::shared_ptr<ReceivedAnswers> answers)
      : BoundedSession(testing::FakeServerOptions{
            .read_pause = 1us,
            .on_receive =
                [answers](pb::ClientUpdate& update) {
                  if (!update.has_file_read_response()) return;
                  auto* answer = update.mutable_file_read_response();
                  std::lock_guard lock(answers->mu);
                  answers->by_id[answer->request_id()].push_back(
                      answer->error().empty()
                          ? std::to_string(answer->data().size()) + " " + answer->sha256()
                          : answer->error());
                  answer->clear_data();
                }}),
        answers_(std::move(answers)) {}
};

// A viewer asks for many files at once. Reads wait for room in the session's budget for
// answers instead of being refused: on a server that reads, every one is served; while the
// server stops reading, what the session holds stays within that budget, and each request is
// answered exactly once, whole once the server reads again, or refused for its wait.
TEST_P(FileAnswerBounds, ReadsWaitForRoomInTheSessionsBudget) {
  const ReadBurst burst = GetParam();
  const fs::path file = home_ / "file";
  const std::string content(burst.bytes, 'f');
  testing::write_file(file, content);
  const std::string whole = std::to_string(burst.bytes) + " " + crypto::sha256_hex(content);
  auto velto = start_session({});
  ASSERT_TRUE(link_);
  round_trip();

  testing::reset_peak_resident(velto->pid());
  const std::size_t before = testing::resident_bytes(velto->pid());
  if (burst.server_stops) server_.stop_reading();
  for (std::uint32_t id = 1; id <= burst.reads; ++id) {
    pb::ServerUpdate update;
    update.mutable_file_read_request()->set_request_id(id);
    update.mutable_file_read_request()->set_path(file.string());
    server_.send(0, update);
  }
  if (burst.server_stops) {
    // The session reads the files it has room for and queues the others meanwhile.
    std::this_thread::sleep_for(3s);
    server_.resume_reading();
  }
  ASSERT_TRUE(
      testing::wait_for_received(server_, pb::ClientUpdate::kFileReadResponse, burst.reads, 180s));
  round_trip();  // nothing more is on its way
  const std::size_t growth = testing::peak_resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, files::waiting_answers_budget + constant_part) << in_mib(growth);

  const std::set<std::string> refusals = {
      "Failed to read file: session busy sending: no room for this file within 30 s",
      "Failed to read file: session busy sending: 256 file reads already wait for room",
      "Failed to read file: too many file requests at once"};
  std::lock_guard lock(answers_->mu);
  EXPECT_EQ(answers_->by_id.size(), burst.reads);
  std::size_t served = 0;
  for (const auto& [id, got] : answers_->by_id) {
    ASSERT_EQ(got.size(), 1u) << id;
    if (got[0] == whole) {
      ++served;
    } else {
      EXPECT_TRUE(burst.server_stops && refusals.count(got[0])) << id << ": " << got[0];
    }
  }
  EXPECT_GE(served, 1u);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, FileAnswerBounds,
    ::testing::Values(ReadBurst{"Reading20Of10MiB", 20, files::read_limit, false},
                      ReadBurst{"Reading100Of300KB", 100, 300'000, false},
                      ReadBurst{"Stopped300Of10MiB", 300, files::read_limit, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto

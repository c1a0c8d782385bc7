// What a session of the built program holds in memory when its peers do not keep up: however
// many of them flood it, the program's peak resident memory grows by its budget and a constant
// at most, the same for one sender as for forty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "controller/shell_feed.hpp"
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

std::string in_mib(std::size_t bytes) { return std::to_string(bytes / mib) + " MiB"; }

// The number of senders: hostile peers that flood the session at once.
class SessionBounds : public testing::SessionBinaryTest,
                      public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  SessionBounds() = default;
  explicit SessionBounds(testing::FakeServerOptions options)
      : testing::SessionBinaryTest(std::move(options)) {}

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

// Shells that read nothing, each given replayed sealed input far past what one shell holds:
// what they hold together stays within the session's budget for held input.
TEST_P(SessionBounds, HeldInputStaysWithinTheSessionsBudget) {
  const std::uint32_t shells = GetParam();
  const fs::path shell = home_ / "shell-that-reads-nothing";
  // Raw and silent: what its terminal cannot take waits, nothing is discarded or echoed.
  testing::write_file(shell, "#!/bin/sh\nstty raw -echo\nexec /bin/sleep 100000\n");
  fs::permissions(shell, fs::perms::owner_all);
  auto velto = start_session({"--shell", shell.string()});
  ASSERT_TRUE(link_);
  const testing::Viewer viewer(*link_);
  for (std::uint32_t id = 1; id <= shells; ++id) testing::open_shell(server_, id);
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kShellCreated, shells, 60s));
  ASSERT_TRUE(eventually(
      [&] { return testing::session_leaders_under(velto->pid()).size() == shells; }, 60s));
  round_trip();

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
    for (int copy = 0; copy < 4; ++copy) deliver({input});
  }
  const std::size_t growth = testing::peak_resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, controller::session_input_budget + constant_part) << in_mib(growth);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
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
  pb::ServerUpdate update;
  auto* request = update.mutable_tunnel_request();
  request->set_port(static_cast<std::uint32_t>(local.port()));
  request->set_method("POST");
  request->set_uri("/upload");
  request->set_body(std::string(4 * mib, 'b'));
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
  pb::ServerUpdate update;
  auto* request = update.mutable_tunnel_request();
  request->set_port(static_cast<std::uint32_t>(local.port()));
  request->set_method("POST");
  request->set_uri("/upload");
  request->set_body(std::string(body, 'b'));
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

// A server whose receive window stays small: once it stops reading, the session's writes stall.
class FileAnswerBounds : public SessionBounds {
 protected:
  FileAnswerBounds() : SessionBounds(testing::FakeServerOptions{.read_pause = 1us}) {}
};

// A server that stops reading while a viewer asks for the largest file there is to read, again
// and again: the answers the session holds stay within its budget for them, the others are
// refused, and every request gets its one answer once the server reads again.
TEST_P(FileAnswerBounds, FileAnswersStayWithinTheSessionsBudget) {
  const std::uint32_t reads = GetParam();
  const fs::path file = home_ / "large-file";
  testing::write_file(file, std::string(files::read_limit, 'f'));
  auto velto = start_session({});
  ASSERT_TRUE(link_);
  round_trip();

  testing::reset_peak_resident(velto->pid());
  const std::size_t before = testing::resident_bytes(velto->pid());
  server_.stop_reading();
  for (std::uint32_t id = 1; id <= reads; ++id) {
    pb::ServerUpdate update;
    update.mutable_file_read_request()->set_request_id(id);
    update.mutable_file_read_request()->set_path(file.string());
    server_.send(0, update);
  }
  // The session reads the files and queues their answers meanwhile.
  std::this_thread::sleep_for(2s);
  server_.resume_reading();
  ASSERT_TRUE(
      testing::wait_for_received(server_, pb::ClientUpdate::kFileReadResponse, reads, 120s));
  const std::size_t growth = testing::peak_resident_bytes(velto->pid()) - before;
  EXPECT_LT(growth, files::waiting_answers_budget + constant_part) << in_mib(growth);

  std::size_t with_data = 0;
  for (const auto& u : testing::received_of_all(server_, pb::ClientUpdate::kFileReadResponse)) {
    const auto& answer = u.file_read_response();
    if (answer.error().empty()) {
      EXPECT_EQ(answer.data().size(), files::read_limit);
      ++with_data;
    } else {
      EXPECT_EQ(answer.error(), "Failed to read file: too many file requests at once");
    }
  }
  EXPECT_GE(with_data, 1u);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(Senders, FileAnswerBounds, ::testing::Values(1u, 40u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace velto

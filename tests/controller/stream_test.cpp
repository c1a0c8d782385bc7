// The Channel stream: first message, keepalives, renewal, carried messages and the endings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "controller/controller.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_session_server.hpp"
#include "support/isolated_home.hpp"
#include "support/session_harness.hpp"
#include "support/tcp_relay.hpp"
#include "transport/channel_stream.hpp"

using namespace velto::controller;
using namespace std::chrono_literals;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::LogCapture;
using velto::testing::received_of;
using velto::testing::received_of_all;
using velto::testing::RunningSession;
using velto::testing::session_options;
using velto::testing::StreamRecord;
using velto::testing::wait_for_received;

namespace {

pb::ClientUpdate numbered(int n, std::size_t padding = 0) {
  pb::ClientUpdate u;
  u.set_tool_result(std::to_string(n) + std::string(padding, '.'));
  return u;
}

std::vector<int> numbers(const std::vector<pb::ClientUpdate>& updates) {
  std::vector<int> out;
  for (const auto& u : updates) out.push_back(std::stoi(u.tool_result()));
  return out;
}

std::vector<int> range(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

bool stream_has(FakeSessionServer& server, std::size_t index, std::size_t n,
                std::chrono::milliseconds timeout = 5s) {
  return server.wait_until(
      [&](const std::vector<StreamRecord>& s) {
        return s.size() > index && s[index].received.size() >= n;
      },
      timeout);
}

// The lines the run loop logged for the streams that failed.
std::vector<std::string> disconnections(LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find("disconnected, retrying in") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Runs one try_channel in the background; its error text, or "" for success.
std::future<std::string> start_stream(Runtime& rt, Controller& c) {
  c.task_executor = rt.executor();
  auto body = [](Controller& c) -> asio::awaitable<std::string> {
    try {
      co_await c.try_channel();
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  };
  return asio::co_spawn(asio::make_strand(rt.executor()), body(c), asio::use_future);
}

// The error text of a stream that `end` ends once its first `seen` messages arrived.
std::string ending_text(std::chrono::milliseconds keepalive, std::size_t seen,
                        const std::function<void(FakeSessionServer&)>& end) {
  FakeSessionServer server;
  Runtime rt;
  auto options = session_options(server);
  options.timings.keepalive = keepalive;
  auto c = rt.block_on(Controller::create(options));
  auto result = start_stream(rt, c);
  if (!stream_has(server, 0, seen)) return "the stream never started";
  end(server);
  return result.get();
}

}  // namespace

TEST(ChannelStream, AttachComesFirstThenAKeepaliveAtOnceWithoutBursts) {
  FakeSessionServer server;
  Runtime rt;
  auto options = session_options(server);
  options.timings.keepalive = 60s;  // the first one must not wait for it
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 2));
  std::this_thread::sleep_for(200ms);
  const auto received = server.stream(0).received;
  ASSERT_EQ(received.size(), 2u);  // one keepalive only: no burst
  EXPECT_EQ(received[0].update.session_attach(), "test-session,test-token");
  EXPECT_EQ(received[1].update.client_message_case(), pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET);
}

TEST(ChannelStream, KeepalivesRepeatAtTheInterval) {
  FakeSessionServer server;
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));  // 50 ms keepalive
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 5));
  const auto received = server.stream(0).received;
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(received[i].update.client_message_case(), pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET);
  }
}

TEST(ChannelStream, QueuedBeforeAnyStreamAreSentInOrderAfterTheAttach) {
  FakeSessionServer server;
  server.fail_next_streams(2, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.output_tx.try_send(numbered(i)), velto::rt::TrySend::ok);
  RunningSession session(rt, c);
  ASSERT_TRUE(wait_for_received(server, pb::ClientUpdate::kToolResult, 10));
  EXPECT_EQ(numbers(received_of(server, 2, pb::ClientUpdate::kToolResult)), range(10));
  EXPECT_EQ(server.stream(2).received.at(0).update.session_attach(), "test-session,test-token");
}

TEST(ChannelStream, RenewalsUnderLoadLoseAndRepeatNothing) {
  FakeSessionServer server;
  Runtime rt;
  auto options = session_options(server);
  options.timings.lifetime = 40ms;
  auto c = rt.block_on(Controller::create(options));
  constexpr int total = 3000;
  constexpr std::size_t renewals = 20;
  std::atomic<bool> stop_producing{false};
  auto produce = [](velto::rt::Sender<pb::ClientUpdate> tx,
                    std::atomic<bool>& stop) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < total; ++i) {
      auto next = numbered(i);
      co_await tx.send(std::move(next));
      if (i % 10 == 9 && !stop) {
        pause.expires_after(2ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      // The last few wait for the renewals, so the load spans them on a slow machine too.
      while (i == total - 10 && !stop) {
        pause.expires_after(2ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  };
  auto produced =
      asio::co_spawn(rt.executor(), produce(c.output_tx, stop_producing), asio::use_future);
  RunningSession session(rt, c);
  ASSERT_TRUE(server.wait_until(
      [&](const std::vector<StreamRecord>& s) { return s.size() > renewals; }, 20s));
  stop_producing = true;
  produced.get();
  ASSERT_TRUE(wait_for_received(server, pb::ClientUpdate::kToolResult, total, 10s));
  session.stop();

  EXPECT_EQ(numbers(received_of_all(server, pb::ClientUpdate::kToolResult)), range(total));
  std::size_t carrying = 0;
  for (std::size_t i = 0; i < server.stream_count(); ++i) {
    const auto s = server.stream(i);
    ASSERT_FALSE(s.received.empty());
    EXPECT_EQ(s.received[0].update.session_attach(), "test-session,test-token");
    if (i > 0) {
      EXPECT_NE(s.peer, server.stream(i - 1).peer);  // a new connection each time
    }
    if (!received_of(server, i, pb::ClientUpdate::kToolResult).empty()) ++carrying;
  }
  EXPECT_GE(carrying, 2u);  // the load really spanned the renewals
}

TEST(ChannelStream, EndingsCarryTheirErrorTexts) {
  struct Case {
    const char* label;
    std::function<void(FakeSessionServer&)> act;
    std::vector<std::string> expected;  // parts of the error text
  };
  const Case cases[] = {
      {"unknown-only update",
       [](FakeSessionServer& s) { s.send(0, velto::testing::update_with_only_unknown_field()); },
       {"server message is missing"}},
      {"server ends the stream",
       [](FakeSessionServer& s) { s.finish(0, grpc::Status::OK); },
       {"server closed connection"}},
      {"error status",
       [](FakeSessionServer& s) {
         s.finish(
             0, grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
       },
       {"NotFound", "could not find the requested session"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // Only the first keepalive: a later one could meet the ended call first ("failed to send
    // message to server" when the server ends with OK).
    const auto text = ending_text(60s, 2, k.act);
    for (const auto& part : k.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

TEST(ChannelStream, ErrorStatusWinsOverASendIntoTheEndedCall) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto text = ending_text(1ms, 3, [](FakeSessionServer& s) {
      s.finish(0, grpc::Status(grpc::StatusCode::NOT_FOUND, "session not found"));
    });
    EXPECT_NE(text.find("NotFound"), std::string::npos) << text;
  }
}

// The completion dump is warmed in the background at a stream start: a zsh stand-in leaves it.
TEST(ChannelStream, AStreamStartWarmsTheCompletionDump) {
  velto::testing::IsolatedHome env;
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  const auto dump = std::filesystem::path(::getenv("XDG_CACHE_HOME")) / "oh-my-zsh" / ".zcompdump";
  std::filesystem::create_directories(env.dir / "home" / ".oh-my-zsh");
  std::ofstream(env.dir / "home" / ".oh-my-zsh" / "oh-my-zsh.sh") << "#";
  stubs.add_script("zsh", "echo dump > '" + dump.string() + "'");

  FakeSessionServer server;
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 1));
  for (int i = 0; i < 500 && !std::filesystem::exists(dump); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(dump));
  session.stop();
  const auto calls = stubs.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& line) { return line.starts_with("zsh -c "); }),
            1);
}

TEST(ChannelStream, RefusedCallFailsWithItsStatus) {
  FakeSessionServer server;
  server.fail_next_streams(1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no entry"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  const auto text = start_stream(rt, c).get();
  EXPECT_EQ(text, "status: PermissionDenied, message: \"no entry\"");
}

// The grace runs out while a slow server still reads: what the stream took and did not write
// goes to the next stream, in front of what waits there.
TEST(ChannelStream, RenewalsWithAShortGraceAndASlowServerLoseAndRepeatNothing) {
  FakeSessionServer server({.read_pause = 5ms});
  Runtime rt;
  auto options = session_options(server);
  options.timings.lifetime = 100ms;
  options.timings.renewal_grace = 50ms;
  auto c = rt.block_on(Controller::create(options));
  constexpr int total = 150;
  // Larger than the slow server's receive window: a write that completed was read.
  constexpr std::size_t padding = 80 * 1024;
  auto produce = [](velto::rt::Sender<pb::ClientUpdate> tx) -> asio::awaitable<void> {
    for (int i = 0; i < total; ++i) {
      auto next = numbered(i, padding);
      co_await tx.send(std::move(next));
    }
  };
  auto produced = asio::co_spawn(rt.executor(), produce(c.output_tx), asio::use_future);
  RunningSession session(rt, c);
  // Waits for all of them; the check below tells which went missing when some did.
  wait_for_received(server, pb::ClientUpdate::kToolResult, total, 30s);
  produced.get();
  session.stop();
  EXPECT_EQ(numbers(received_of_all(server, pb::ClientUpdate::kToolResult)), range(total));
  EXPECT_GE(server.stream_count(), 4u);  // the load really spanned renewals
}

TEST(ChannelStream, AnUpdateThatDoesNotDecodeEndsTheStreamAndTheSessionReconnects) {
  LogCapture log;
  FakeSessionServer server;
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 2));
  server.send(0, velto::testing::update_that_does_not_decode());
  ASSERT_TRUE(stream_has(server, 1, 1, 10s));
  session.stop();
  // The server learns of the cancel on its own threads, possibly after the next stream opened.
  EXPECT_TRUE(server.wait_until([](const auto& streams) { return streams.at(0).ended; }, 10s));
  const auto lines = disconnections(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("failed to decode Protobuf message"), std::string::npos) << lines[0];
}

TEST(ChannelStream, ACallThatGetsNoReplyHeadersFailsAndIsRetried) {
  LogCapture log;
  FakeSessionServer server;
  server.withhold_headers_next_streams(1);
  Runtime rt;
  auto options = session_options(server);
  options.timings.reply_headers = 100ms;
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 1, 1, 10s));
  session.stop();
  EXPECT_TRUE(server.wait_until([](const auto& st) { return st.at(0).ended; }, 5s));
  const auto lines = disconnections(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("no reply headers from the server within 100 ms"), std::string::npos)
      << lines[0];
}

TEST(ChannelStream, AConnectionThatFallsSilentFailsAndTheSessionReconnects) {
  FakeSessionServer server;
  velto::testing::TcpRelay relay(server.port());
  Runtime rt;
  auto options = session_options(server);
  options.origin = relay.url();
  options.timings.pings = {.interval = 100ms, .timeout = 100ms};
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 2));
  relay.silence_existing();
  EXPECT_TRUE(stream_has(server, 1, 2, 10s));
}

// A flood of acknowledgements for shells that do not exist, each answered with ShellClosed,
// runs on while the stream is renewed: what waits for the next stream stays bounded.
TEST(ChannelStream, AnswersWaitingForTheNextStreamAreBounded) {
  FakeSessionServer server;
  Runtime rt;
  auto options = session_options(server);
  options.timings.lifetime = 300ms;
  options.timings.renewal_grace = 5s;  // the drain would take in the whole flood
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 2));
  constexpr std::uint32_t messages = 200, ids = 1000;
  for (std::uint32_t m = 0; m < messages; ++m) {
    pb::ServerUpdate u;
    auto& map = *u.mutable_sequence_numbers()->mutable_map();
    for (std::uint32_t i = 0; i < ids; ++i) map[1000 + m * ids + i] = 0;
    server.send(0, std::move(u));
  }
  // The next stream's first keepalive comes after everything carried to it.
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<StreamRecord>& s) {
        if (s.size() < 2 || !s[0].ended) return false;
        for (const auto& r : s[1].received) {
          if (r.update.client_message_case() == pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET) {
            return true;
          }
        }
        return false;
      },
      20s));
  session.stop();
  EXPECT_LT(received_of(server, 0, pb::ClientUpdate::kShellClosed).size(),
            std::size_t{messages} * ids);  // the flood spanned the renewal
  EXPECT_LE(received_of(server, 1, pb::ClientUpdate::kShellClosed).size(),
            carried_answers_limit + velto::transport::request_channel_capacity + 1);
}

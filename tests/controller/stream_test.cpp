// The Channel stream: first message, keepalives, renewal, carried messages and the endings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <set>

#include "controller/controller.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/session_harness.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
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

// The limits of these waits are guards against a hung session, not timings.
bool stream_has(FakeSessionServer& server, std::size_t index, std::size_t n,
                std::chrono::milliseconds timeout = 30s) {
  return server.wait_until(
      [&](const std::vector<StreamRecord>& s) {
        return s.size() > index && s[index].received.size() >= n;
      },
      timeout);
}

// Some stream after the first has received `n` messages: the session reconnected. (On a busy
// machine a call after the first may fail too before one goes through.)
bool a_later_stream_has(FakeSessionServer& server, std::size_t n,
                        std::chrono::milliseconds timeout = 30s) {
  return server.wait_until(
      [&](const std::vector<StreamRecord>& s) {
        for (std::size_t i = 1; i < s.size(); ++i) {
          if (s[i].received.size() >= n) return true;
        }
        return false;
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

// Shell output as a flooding shell would send it, one message every `every` until `stop`:
// offsets 0, 1, 2, ... for shell 1.
asio::awaitable<void> produce_output(velto::rt::Sender<pb::ClientUpdate> tx,
                                     std::chrono::milliseconds every,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint64_t n = 0; !*stop; ++n) {
    pb::ClientUpdate u;
    u.mutable_terminal_output()->set_id(1);
    u.mutable_terminal_output()->set_offset(n);
    u.mutable_terminal_output()->set_data("x");
    co_await tx.send(std::move(u));
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

pb::ServerUpdate file_read(std::uint64_t id, const std::filesystem::path& path) {
  pb::ServerUpdate u;
  u.mutable_file_read_request()->set_request_id(id);
  u.mutable_file_read_request()->set_path(path.string());
  return u;
}

// What the server asked with Pings and file reads and what came back, over every stream.
struct Answers {
  std::map<std::uint64_t, int> pongs;    // by Ping number
  std::map<std::uint64_t, int> reads;    // by request id
  std::set<std::uint64_t> unsent_pings;  // left in the outbox of a stream that ended
  std::set<std::uint64_t> unsent_reads;
};

Answers answers_of(const std::vector<StreamRecord>& streams) {
  Answers a;
  for (const auto& s : streams) {
    for (const auto& r : s.received) {
      if (r.update.has_pong()) ++a.pongs[r.update.pong()];
      if (r.update.has_file_read_response()) ++a.reads[r.update.file_read_response().request_id()];
    }
    if (!s.ended) continue;
    for (const auto& u : s.outbox) {
      if (u.has_ping()) a.unsent_pings.insert(u.ping());
      if (u.has_file_read_request()) a.unsent_reads.insert(u.file_read_request().request_id());
    }
  }
  return a;
}

// Every one of the `asked` numbers was answered once, unless the server never sent it.
void expect_each_answered_once(const std::map<std::uint64_t, int>& answered,
                               const std::set<std::uint64_t>& unsent, std::uint64_t asked,
                               const char* what) {
  for (std::uint64_t n = 1; n <= asked; ++n) {
    const auto it = answered.find(n);
    const int times = it == answered.end() ? 0 : it->second;
    EXPECT_EQ(times, unsent.contains(n) ? 0 : 1) << what << ' ' << n;
  }
}

}  // namespace

TEST(SessionStream, AttachComesFirstThenAKeepaliveAtOnceWithoutBursts) {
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

TEST(SessionStream, KeepalivesRepeatAtTheInterval) {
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

TEST(SessionStream, QueuedBeforeAnyStreamAreSentInOrderAfterTheAttach) {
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

TEST(SessionStream, RenewalsUnderLoadLoseAndRepeatNothing) {
  FakeSessionServer server;
  Runtime rt;
  auto options = session_options(server);
  // Long enough for a stream to be opened and carry something before it is renewed, also under
  // ThreadSanitizer on a busy machine, where a connection's start alone can take tens of
  // milliseconds: shorter, the renewals outpace the messages.
  options.timings.lifetime = 200ms;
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
      [&](const std::vector<StreamRecord>& s) { return s.size() > renewals; }, 60s));
  stop_producing = true;
  produced.get();
  ASSERT_TRUE(wait_for_received(server, pb::ClientUpdate::kToolResult, total, 60s));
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

TEST(SessionStream, EndingsCarryTheirErrorTexts) {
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

TEST(SessionStream, ErrorStatusWinsOverASendIntoTheEndedCall) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto text = ending_text(1ms, 3, [](FakeSessionServer& s) {
      s.finish(0, grpc::Status(grpc::StatusCode::NOT_FOUND, "session not found"));
    });
    EXPECT_NE(text.find("NotFound"), std::string::npos) << text;
  }
}

// The completion dump is warmed in the background at a stream start: a zsh stand-in leaves it.
TEST(SessionStream, AStreamStartWarmsTheCompletionDump) {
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
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dump) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dump));
  session.stop();
  const auto calls = stubs.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& line) { return line.starts_with("zsh -c "); }),
            1);
}

TEST(SessionStream, RefusedCallFailsWithItsStatus) {
  FakeSessionServer server;
  server.fail_next_streams(1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no entry"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  const auto text = start_stream(rt, c).get();
  EXPECT_EQ(text, "status: PermissionDenied, message: \"no entry\"");
}

// Renewals while a slow server still reads what the renewed stream carried: the renewed
// stream writes what it had queued and is read to its end beside the next one, so every
// message arrives once; and as each stream took its messages after the one before it, in order
// stream by stream.
TEST(SessionStream, RenewalsAgainstASlowServerLoseRepeatAndReorderNothing) {
  FakeSessionServer server({.read_pause = 5ms});
  Runtime rt;
  auto options = session_options(server);
  options.timings.lifetime = 150ms;
  auto c = rt.block_on(Controller::create(options));
  constexpr int total = 150;
  // Larger than the slow server's receive window: the renewed stream has written little that
  // the server has not read, and the rest of its queue is still to write.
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
  wait_for_received(server, pb::ClientUpdate::kToolResult, total, 60s);
  produced.get();
  session.stop();
  EXPECT_EQ(numbers(received_of_all(server, pb::ClientUpdate::kToolResult)), range(total));
  EXPECT_GE(server.stream_count(), 4u);  // the load really spanned renewals
}

TEST(SessionStream, AnUpdateThatDoesNotDecodeEndsTheStreamAndTheSessionReconnects) {
  LogCapture log;
  FakeSessionServer server;
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 2));
  server.send(0, velto::testing::update_that_does_not_decode());
  ASSERT_TRUE(stream_has(server, 1, 1));
  session.stop();
  // The server learns of the cancel on its own threads, possibly after the next stream opened.
  EXPECT_TRUE(server.wait_until([](const auto& streams) { return streams.at(0).ended; }, 30s));
  const auto lines = disconnections(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("failed to decode Protobuf message"), std::string::npos) << lines[0];
}

TEST(SessionStream, ACallThatGetsNoReplyHeadersFailsAndIsRetried) {
  LogCapture log;
  FakeSessionServer server;
  server.withhold_headers_next_streams(1);
  Runtime rt;
  auto options = session_options(server);
  options.timings.reply_headers = 100ms;
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(a_later_stream_has(server, 1, 60s));
  session.stop();
  EXPECT_TRUE(server.wait_until([](const auto& st) { return st.at(0).ended; }, 30s));
  const auto lines = disconnections(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("no reply headers from the server within 100 ms"), std::string::npos)
      << lines[0];
}

TEST(SessionStream, AConnectionThatFallsSilentFailsAndTheSessionReconnects) {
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
  EXPECT_TRUE(a_later_stream_has(server, 2));
}

// What a renewed stream's server still sends is carried out, however much it asks: a flood of
// acknowledgements for shells that do not exist, each answered with ShellClosed, and then the
// close of a running shell, all read from the renewed stream while the next one runs.
TEST(SessionStream, EveryMessageOfARenewedStreamIsCarriedOut) {
  FakeSessionServer server({.keep_open = true});
  Runtime rt;
  auto options = session_options(server);
  // The next renewal cuts the renewed stream short: what it carries is carried out long
  // before, on a busy machine too.
  options.timings.lifetime = 5s;
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 1));
  pb::ServerUpdate new_shell;
  new_shell.mutable_new_shell()->set_id(7);
  server.send(0, new_shell);
  ASSERT_TRUE(wait_for_received(server, pb::ClientUpdate::kShellCreated, 1));
  ASSERT_TRUE(stream_has(server, 1, 1));
  constexpr std::uint32_t messages = 20, ids = 25;  // far more answers than may wait
  for (std::uint32_t m = 0; m < messages; ++m) {
    pb::ServerUpdate u;
    auto& map = *u.mutable_sequence_numbers()->mutable_map();
    for (std::uint32_t i = 0; i < ids; ++i) map[1000 + m * ids + i] = 0;
    server.send(0, std::move(u));
  }
  pb::ServerUpdate close;
  close.set_close_shell(7);
  server.send(0, close);
  // The dispatch answers the close, and the echo shell's task reports its end.
  ASSERT_TRUE(wait_for_received(server, pb::ClientUpdate::kShellClosed, messages * ids + 2, 60s));
  session.stop();
  std::map<std::uint32_t, int> answered;
  for (const auto& u : received_of_all(server, pb::ClientUpdate::kShellClosed)) {
    ++answered[u.shell_closed()];
  }
  EXPECT_EQ(answered.size(), std::size_t{messages} * ids + 1);
  for (const auto& [id, n] : answered) {
    EXPECT_EQ(n, id == 7 ? 2 : 1) << id;
  }
  EXPECT_FALSE(c.shells.contains(7));
}

// A server that reads one message every 30 ms, across five renewals, with output, Pings and
// file reads going on: every output message arrives once, and every Ping and every read is
// answered once, wherever it was read. (That output does not pause at a renewal, because the
// next stream starts at once, is a benchmark's figure: session_bench, "output gap across stream
// renewals".)
TEST(SessionStream, RenewalsNeitherPauseTheSessionNorLoseAnAnswer) {
  for (const bool keep_open : {true, false}) {
    SCOPED_TRACE(keep_open ? "a server that keeps its side of the call open"
                           : "a server that ends the call once it has read it all");
    velto::testing::TempDir dir;
    velto::testing::write_file(dir / "f", "contents");
    FakeSessionServer server({.read_pause = 30ms, .keep_open = keep_open});
    Runtime rt;
    auto options = session_options(server);
    options.timings.lifetime = 1s;
    options.timings.keepalive = 500ms;
    auto c = rt.block_on(Controller::create(options));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto produced =
        asio::co_spawn(rt.executor(), produce_output(c.output_tx, 100ms, stop), asio::use_future);
    RunningSession session(rt, c);
    ASSERT_TRUE(stream_has(server, 0, 1));
    // The server asks on its newest stream, as often as the slow reader leaves room for.
    std::uint64_t pings = 0, reads = 0;
    constexpr std::size_t renewals = 5;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (server.stream_count() <= renewals && std::chrono::steady_clock::now() < give_up) {
      const std::size_t newest = server.stream_count() - 1;
      server.send(newest, velto::testing::ping(++pings));
      if (pings % 3 == 0) server.send(newest, file_read(++reads, dir / "f"));
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_GT(server.stream_count(), renewals);
    *stop = true;
    produced.get();
    const bool all = server.wait_until(
        [&](const std::vector<StreamRecord>& s) {
          const auto a = answers_of(s);
          return a.pongs.size() + a.unsent_pings.size() >= pings &&
                 a.reads.size() + a.unsent_reads.size() >= reads;
        },
        60s);
    session.stop();
    EXPECT_TRUE(all);
    std::vector<StreamRecord> streams;
    for (std::size_t i = 0; i < server.stream_count(); ++i) streams.push_back(server.stream(i));
    const auto a = answers_of(streams);
    expect_each_answered_once(a.pongs, a.unsent_pings, pings, "ping");
    expect_each_answered_once(a.reads, a.unsent_reads, reads, "file read");
    EXPECT_LT(a.unsent_pings.size(), pings / 4);  // the server really did ask them
    // Shell output: every message once, and never a pause of the session at a renewal.
    std::map<std::uint64_t, int> outputs;
    for (const auto& u : received_of_all(server, pb::ClientUpdate::kTerminalOutput)) {
      ++outputs[u.terminal_output().offset()];
    }
    ASSERT_FALSE(outputs.empty());
    for (std::uint64_t n = 0; n <= outputs.rbegin()->first; ++n) EXPECT_EQ(outputs[n], 1) << n;
  }
}

// Answers a slow server has not read when the stream is renewed are not lost: the renewed
// stream is read to its end, for as long as the server takes.
TEST(SessionStream, ARenewalLosesNothingASlowServerHasNotReadYet) {
  velto::testing::TempDir dir;
  velto::testing::write_file(dir / "f", "contents");
  FakeSessionServer server({.read_pause = 30ms});
  Runtime rt;
  auto options = session_options(server);
  options.timings.lifetime = 5s;
  options.timings.keepalive = 1s;
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(stream_has(server, 0, 1));
  // At once a burst whose answers take the slow reader longer than the stream lives (220
  // answers at 30 ms each, and a slower machine only reads them later): many are still unread
  // at the renewal.
  ASSERT_EQ(server.stream_count(), 1u);
  constexpr std::uint64_t pings = 200, reads = 20;
  for (std::uint64_t n = 1; n <= pings; ++n) {
    server.send(0, velto::testing::ping(n));
    if (n <= reads) server.send(0, file_read(n, dir / "f"));
  }
  const bool all = server.wait_until(
      [&](const std::vector<StreamRecord>& s) {
        const auto a = answers_of(s);
        return a.pongs.size() >= pings && a.reads.size() >= reads;
      },
      60s);
  session.stop();
  EXPECT_TRUE(all);
  std::vector<StreamRecord> streams;
  for (std::size_t i = 0; i < server.stream_count(); ++i) streams.push_back(server.stream(i));
  const auto a = answers_of(streams);
  expect_each_answered_once(a.pongs, {}, pings, "ping");
  expect_each_answered_once(a.reads, {}, reads, "file read");
  EXPECT_GE(server.stream_count(), 2u);  // the burst's answers really spanned the renewal
}

#include "transport/channel_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>
#include <variant>

#include "support/async.hpp"
#include "support/fake_session_server.hpp"
#include "transport/detail/grpc_link.hpp"

using namespace velto::transport;
using velto::rt::ChannelClosed;
using velto::rt::make_channel;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::ping;
using velto::testing::sleep_for;
using velto::testing::StreamRecord;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
namespace asio = boost::asio;

namespace {

constexpr std::size_t count = 48;  // updates in the backpressure test

std::string thread_name(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Threads started by this program (they keep the process's name). gRPC's own pools carry
// names of their own and grow and shrink with its load.
std::size_t thread_count() {
  const auto self = thread_name("/proc/self");
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (thread_name(e.path()) == self) ++n;
  }
  return n;
}

pb::ClientUpdate attach(const std::string& text) {
  pb::ClientUpdate u;
  u.set_session_attach(text);
  return u;
}

// A stream whose request sender the test holds.
struct OpenStream {
  velto::rt::Sender<pb::ClientUpdate> tx;
  ChannelStream stream;
};

asio::awaitable<OpenStream> open_stream_on(Connection conn) {
  auto ch = make_channel<pb::ClientUpdate>(request_channel_capacity);
  co_await ch.tx.send(attach("test-session,test-token"));
  auto ex = co_await asio::this_coro::executor;
  OpenStream s{std::move(ch.tx), ChannelStream(std::move(conn), std::move(ch.rx), ex)};
  co_return s;
}

asio::awaitable<OpenStream> open_stream(const std::string& url) {
  auto conn = co_await connect_channel(url);
  auto s = co_await open_stream_on(std::move(conn));
  co_return s;
}

// Another call on the same connection.
Connection same_connection(const Connection& conn) {
  const auto& channel = conn.link().channel;
  return Connection(
      std::make_unique<detail::Link>(detail::Link{channel, pb::VeltoService::NewStub(channel)}));
}

// A connection like connect_channel's whose receive window stays at HTTP/2's initial 64 KiB.
// How far gRPC's window tuning lets a server run ahead is gRPC's choice; what the stream
// itself holds back is what a test sees through this one.
asio::awaitable<Connection> connect_with_fixed_window(const std::string& url) {
  // connect_channel first: it also sets up what every callback call of the process needs.
  auto ordinary = co_await connect_channel(url);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(max_receive_message_bytes);
  auto channel = grpc::CreateCustomChannel(build_endpoint(url).target,
                                           grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
  co_return Connection(
      std::make_unique<detail::Link>(detail::Link{channel, pb::VeltoService::NewStub(channel)}));
}

// The call's end, or nothing when it has not ended within `limit`. The race runs on a strand:
// on two workers, one wait could be cancelled on one thread while set up on the other.
asio::awaitable<std::optional<Status>> finished_within(ChannelStream& stream,
                                                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto race =
      [](ChannelStream& stream,
         std::chrono::milliseconds limit) -> asio::awaitable<std::variant<Status, std::monostate>> {
    co_return co_await (stream.finished() || sleep_for(limit));
  };
  auto task = race(stream, limit);
  auto ended = co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                       std::move(task), asio::use_awaitable);
  if (ended.index() == 1) co_return std::nullopt;
  co_return std::get<0>(ended);
}

// Whether an update is ready within `limit`, taking nothing; on a strand as finished_within.
asio::awaitable<bool> update_within(ChannelStream& stream, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto race = [](ChannelStream& stream, std::chrono::milliseconds limit)
      -> asio::awaitable<std::variant<std::optional<bool>, std::monostate>> {
    co_return co_await (stream.wait_update() || sleep_for(limit));
  };
  auto task = race(stream, limit);
  auto ready = co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                       std::move(task), asio::use_awaitable);
  co_return ready.index() == 0 && std::get<0>(ready) == true;
}

// The checks here wait for the server on the runtime's thread (wait_until blocks): a second
// worker keeps the stream's own tasks going meanwhile. Their limits, and those of the waits
// for a call's end, are guards against a hung call, not timings.
const velto::rt::RuntimeOptions checking_runtime{.worker_threads = 2};

bool received_at_least(FakeSessionServer& server, std::size_t stream, std::size_t n) {
  return server.wait_until(
      [&](const std::vector<StreamRecord>& s) {
        return s.size() > stream && s[stream].received.size() >= n;
      },
      30s);
}

}  // namespace

TEST(ChannelStream, CarriesMessagesBothWaysAndEndsCleanly) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    co_await s.stream.headers();
    EXPECT_TRUE(received_at_least(server, 0, 1));
    EXPECT_EQ(server.stream(0).received.at(0).update.session_attach(), "test-session,test-token");

    server.send(0, ping(7));
    auto in = co_await s.stream.next_update();
    CO_ASSERT_TRUE(in && in->has_ping());
    pb::ClientUpdate pong;
    pong.set_pong(in->ping());
    co_await s.tx.send(pong);
    EXPECT_TRUE(received_at_least(server, 0, 2));
    EXPECT_EQ(server.stream(0).received.at(1).update.pong(), 7u);

    // An update of a kind this client does not know arrives with no message set.
    server.send(0, velto::testing::update_with_only_unknown_field());
    EXPECT_EQ(co_await s.stream.wait_update(), true);
    auto unknown = co_await s.stream.next_update();
    CO_ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->server_message_case(), pb::ServerUpdate::SERVER_MESSAGE_NOT_SET);

    server.finish(0, grpc::Status::OK);
    EXPECT_EQ(co_await s.stream.next_update(), std::nullopt);
    EXPECT_TRUE((co_await s.stream.finished()).ok());
    EXPECT_EQ(co_await s.stream.wait_update(), false);
    bool closed = false;
    try {
      co_await s.tx.send(attach("late"));
    } catch (const ChannelClosed&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }(server));
}

TEST(ChannelStream, ErrorStatusKeepsCodeNameAndMessage) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    co_await s.stream.headers();
    server.finish(
        0, grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
    try {
      co_await s.stream.next_update();
      ADD_FAILURE() << "no error";
    } catch (const StatusError& e) {
      EXPECT_EQ(std::string(e.what()),
                "status: NotFound, message: \"could not find the requested session\"");
    }
  }(server));
}

TEST(ChannelStream, FailedCallReportsItsStatusInsteadOfHeaders) {
  FakeSessionServer server;
  server.fail_next_streams(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "overloaded"));
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    try {
      co_await s.stream.headers();
      ADD_FAILURE() << "headers arrived";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), StatusCode::unavailable);
    }
    // The next stream is served again.
    auto again = co_await open_stream(server.url());
    co_await again.stream.headers();
  }(server));
}

TEST(ChannelStream, SlowConsumerHoldsTheServerBackWithoutLosingOrReordering) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);

  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto conn = co_await connect_with_fixed_window(server.url());
    auto s = co_await open_stream_on(std::move(conn));
    co_await s.stream.headers();
    for (std::size_t i = 0; i < count; ++i) {
      pb::ServerUpdate u;
      u.mutable_terminal_input()->set_offset(i);
      u.mutable_terminal_input()->set_data(
          std::string(256 * 1024, static_cast<char>('a' + i % 26)));
      server.send(0, std::move(u));
    }
    co_await sleep_for(300ms);  // nothing taken yet: the server must be stuck well before the end
    EXPECT_LT(server.stream(0).sent, count);
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 8 == 0) co_await sleep_for(2ms);
      auto u = co_await s.stream.next_update();
      CO_ASSERT_TRUE(u && u->has_terminal_input());
      EXPECT_EQ(u->terminal_input().offset(), i);
      EXPECT_EQ(u->terminal_input().data().size(), 256u * 1024);
    }
    // The server counts a write once gRPC reports it done, which can come after the client
    // has read it.
    EXPECT_TRUE(server.wait_until([](const auto& st) { return st.at(0).sent == count; }, 30s));
  }(server));
}

TEST(ChannelStream, EachCallUsesAConnectionOfItsOwn) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto first = co_await open_stream(server.url());
    co_await first.stream.headers();
    auto second = co_await open_stream(server.url());
    co_await second.stream.headers();
    EXPECT_TRUE(received_at_least(server, 1, 1));
    const auto a = server.stream(0).peer, b = server.stream(1).peer;
    EXPECT_NE(a.find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(a, b);  // different client ports: two connections
  }(server));
}

// Cancelling a live stream, from our side or the server's, ends it everywhere and leaves no
// thread behind.
TEST(ChannelStream, CancelFromEitherSideLeavesNothingRunning) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  auto cycle = [&](bool from_server) {
    rt.block_on([](FakeSessionServer& server, bool from_server) -> asio::awaitable<void> {
      const auto index = server.stream_count();
      auto s = co_await open_stream(server.url());
      co_await s.stream.headers();
      server.send(index, ping(1));
      EXPECT_EQ(co_await s.stream.wait_update(), true);
      if (from_server) {
        server.finish(index, grpc::Status(grpc::StatusCode::CANCELLED, "server went away"));
        // The updates sent before the end are still delivered, then the status.
        auto last = co_await s.stream.next_update();
        EXPECT_TRUE(last && last->has_ping());
        bool ended = false;
        try {
          co_await s.stream.next_update();
        } catch (const StatusError& e) {
          ended = e.code() == StatusCode::cancelled;
        }
        EXPECT_TRUE(ended);
      } else {
        s.stream.cancel();
      }
      const auto status = co_await s.stream.finished();
      EXPECT_EQ(status.code, StatusCode::cancelled);
      EXPECT_TRUE(server.wait_until([&](const auto& st) { return st.at(index).ended; }, 30s));
    }(server, from_server));
  };
  cycle(false);  // warms up gRPC's own threads
  cycle(true);
  std::this_thread::sleep_for(200ms);
  const auto baseline = thread_count();
  for (int i = 0; i < 5; ++i) {
    cycle(false);
    cycle(true);
  }
  std::size_t now = thread_count();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (now > baseline && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    now = thread_count();
  }
  EXPECT_LE(now, baseline);
}

// A runtime that goes while a call still runs ends the call first: the call's reactions post
// into the runtime and the last of them drops the stream's strand, so none may come later.
TEST(ChannelStream, ARuntimeEndsTheCallsStillRunningBeforeItGoes) {
  FakeSessionServer server;
  std::promise<void> opened;  // outlives the runtime, and so the task
  auto waiting = opened.get_future();
  {
    Runtime rt(checking_runtime);
    auto task = [](FakeSessionServer& server, std::promise<void>& opened) -> asio::awaitable<void> {
      auto s = co_await open_stream(server.url());
      co_await s.stream.headers();
      opened.set_value();
      co_await s.stream.next_update();  // the server sends nothing: ends only with the call
    };
    asio::co_spawn(rt.executor(), task(server, opened), asio::detached);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  }
  // Ended by the runtime: the server neither sent nor ended anything.
  EXPECT_TRUE(server.wait_until([](const auto& st) { return !st.empty() && st[0].ended; }, 30s));
}

// A call the server refuses at once ends from gRPC's threads while the stream is still being
// set up; many in a row make a stop that overtakes the set-up likely.
TEST(ChannelStream, CallsRefusedAtOnceEndCleanly) {
  FakeSessionServer server;
  constexpr int calls = 3000;
  server.fail_next_streams(calls, grpc::Status(grpc::StatusCode::UNAVAILABLE, "outage"));
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto conn = co_await connect_channel(server.url());
    for (int i = 0; i < calls; ++i) {
      auto s = co_await open_stream_on(same_connection(conn));
      const auto status = co_await finished_within(s.stream, 30s);
      CO_ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, StatusCode::unavailable);
    }
  }(server));
}

// Updates follow each other closely, so a cancel right after one was taken meets the read of
// the next in flight; that read may still succeed.
TEST(ChannelStream, ACancelThatMeetsAReadInFlightStillEndsTheCall) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto conn = co_await connect_channel(server.url());
    for (std::size_t round = 0; round < 200; ++round) {
      auto s = co_await open_stream_on(same_connection(conn));
      co_await s.stream.headers();
      for (std::uint64_t i = 0; i < 8; ++i) server.send(round, ping(i));
      auto first = co_await s.stream.next_update();
      CO_ASSERT_TRUE(first && first->has_ping());
      s.stream.cancel();
      const auto status = co_await finished_within(s.stream, 30s);
      CO_ASSERT_TRUE(status.has_value());
    }
  }(server));
}

TEST(ChannelStream, AnUpdateThatDoesNotDecodeEndsTheCallWithADecodeError) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    co_await s.stream.headers();
    server.send(0, ping(1));
    server.send(0, velto::testing::update_that_does_not_decode());
    server.send(0, ping(2));
    // What came before it is still delivered.
    auto before = co_await s.stream.next_update();
    CO_ASSERT_TRUE(before && before->ping() == 1u);
    // The call ends without the server's help.
    const auto status = co_await finished_within(s.stream, 30s);
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, StatusCode::internal);
    EXPECT_EQ(status->message, "failed to decode Protobuf message");
    try {
      co_await s.stream.next_update();
      ADD_FAILURE() << "an update after the one that did not decode";
    } catch (const StatusError& e) {
      EXPECT_STREQ(e.what(), "status: Internal, message: \"failed to decode Protobuf message\"");
    }
    EXPECT_TRUE(server.wait_until([](const auto& st) { return st.at(0).ended; }, 30s));
  }(server));
}

// A stream that finishes writing still writes what it had queued, in order, and then
// half-closes: the server gets every request once and ends the call; nothing is handed back.
// Later sends fail.
TEST(ChannelStream, FinishingWritesWritesWhatWasQueuedThenHalfCloses) {
  FakeSessionServer server({.read_pause = 20ms});
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    co_await s.stream.headers();
    constexpr int total = 12;  // more than the slow server reads before the finish
    for (int i = 0; i < total; ++i) {
      pb::ClientUpdate u;
      u.set_tool_result(std::to_string(i) + std::string(100 * 1024, '.'));
      co_await s.tx.send(std::move(u));
    }
    EXPECT_TRUE(received_at_least(server, 0, 2));
    s.stream.finish_writing();
    const auto status = co_await finished_within(s.stream, 30s);
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ok());  // the server saw the half-close and ended the call
    std::vector<int> seen;
    for (const auto& r : server.stream(0).received) {
      if (r.update.has_tool_result()) seen.push_back(std::stoi(r.update.tool_result()));
    }
    std::vector<int> all(total);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all);
    EXPECT_TRUE(s.stream.take_unsent().empty());
    pb::ClientUpdate late;
    late.set_tool_result("late");
    EXPECT_EQ(s.tx.try_send(std::move(late)), velto::rt::TrySend::closed);
  }(server));
}

// A flood of requests keeps the stream's writes going back to back; what the server sends
// meanwhile is still read (gRPC reads only while the stream's thread waits, which back-to-back
// writes that end at once would never let it do). How soon is a benchmark's figure:
// session_bench, "ctrl-c in yes flood, slow viewer".
TEST(ChannelStream, AServerMessageArrivesDuringAFloodOfWrites) {
  FakeSessionServer server;
  Runtime rt(checking_runtime);
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto s = co_await open_stream(server.url());
    co_await s.stream.headers();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Its own sender: the flood ends once the stream has gone and its sends fail.
    auto flood = [](velto::rt::Sender<pb::ClientUpdate> tx,
                    std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
      pb::ClientUpdate out;
      out.mutable_terminal_output()->set_data(std::string(65536, 'f'));
      while (!*stop) co_await tx.send(out);
    };
    asio::co_spawn(co_await asio::this_coro::executor, flood(s.tx, stop), asio::detached);
    EXPECT_TRUE(received_at_least(server, 0, 50));
    server.send(0, ping(9));
    // While the flood goes on: a stream that never read would never see it.
    const bool arrived = co_await update_within(s.stream, 30s);
    *stop = true;
    CO_ASSERT_TRUE(arrived);
    auto in = co_await s.stream.next_update();
    CO_ASSERT_TRUE(in && in->has_ping());
  }(server));
}

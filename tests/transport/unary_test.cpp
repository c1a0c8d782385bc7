#include "transport/unary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/fake_session_server.hpp"

using namespace velto::transport;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::sleep_for;
using namespace std::chrono_literals;

TEST(Connection, OpenAndCloseAnswerOrFailWithTheStatus) {
  FakeSessionServer server;
  Runtime rt;
  rt.block_on([](FakeSessionServer& server) -> asio::awaitable<void> {
    auto conn = co_await connect_channel(server.url());
    pb::OpenRequest req;
    req.set_name("me@box");
    const auto resp = co_await call_open(conn, req);
    EXPECT_EQ(resp.name(), "test-session");
    EXPECT_EQ(server.open_requests().at(0).name(), "me@box");

    server.set_close_status(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
    auto conn2 = co_await connect_channel(server.url());
    pb::CloseRequest close;
    close.set_token("test-token");
    try {
      co_await call_close(conn2, close);
      ADD_FAILURE() << "Close succeeded";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), StatusCode::not_found);
      EXPECT_STREQ(e.what(), "status: NotFound, message: \"could not find the requested session\"");
    }
    EXPECT_EQ(server.close_requests().at(0).token(), "test-token");
  }(server));
}

// A runtime that goes while Open and Close wait for their answers ends both calls first: an
// answer that came later would be delivered into a runtime that is gone.
TEST(Connection, ARuntimeEndsTheUnaryCallsStillRunningBeforeItGoes) {
  FakeSessionServer server;
  server.hold_open();
  server.never_answer_close();
  {
    Runtime rt;
    auto open = [](std::string url) -> asio::awaitable<void> {
      auto conn = co_await connect_channel(url);
      co_await call_open(conn, pb::OpenRequest());
    };
    auto close = [](std::string url) -> asio::awaitable<void> {
      auto conn = co_await connect_channel(url);
      co_await call_close(conn, pb::CloseRequest());
    };
    asio::co_spawn(rt.executor(), open(server.url()), asio::detached);
    asio::co_spawn(rt.executor(), close(server.url()), asio::detached);
    // The limits of these waits are guards against a hung call, not timings.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (!server.open_requests().empty() && !server.close_requests().empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.open_requests().size(), 1u);
    ASSERT_EQ(server.close_requests().size(), 1u);
  }
  // Ended by the runtime as it went: nothing else would end them, since without an answer the
  // tasks that hold the connections never resume.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (server.cancelled_unanswered_calls() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.cancelled_unanswered_calls(), 2u);
}

namespace {

// Takes the only thread of a one-thread blocking pool until `release` is set or the pool is
// taken down (or two minutes have passed, so that a failed test still ends).
asio::awaitable<void> hold_the_pool(std::shared_ptr<std::atomic<bool>> held,
                                    std::atomic<bool>& release) {
  auto job = [held, &release](std::stop_token stop) {
    *held = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop.stop_requested() && !release && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  };
  co_await velto::rt::run_blocking(std::move(job));
}

// Connects, lets a job hold the pool's one thread, and cuts a Close short while it still waits
// for that thread: its caller resumes at once and drops the connection.
asio::awaitable<void> close_cut_short_behind_a_held_pool(FakeSessionServer& server,
                                                         std::atomic<bool>& release) {
  auto connection = co_await connect_channel(server.url());
  auto held = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, hold_the_pool(held, release), asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!*held && std::chrono::steady_clock::now() < give_up) co_await sleep_for(2ms);
  EXPECT_TRUE(*held);
  auto closing = [](Connection connection) -> asio::awaitable<void> {
    co_await call_close(connection, pb::CloseRequest());
  };
  auto task = closing(std::move(connection));
  auto cut = sleep_for(20ms);
  const bool ended = co_await velto::rt::run_unless(std::move(task), std::move(cut));
  EXPECT_FALSE(ended);
}

}  // namespace

// The Close starts once the pool's thread frees up. Its caller is gone with the connection:
// the call must neither use what was dropped nor ask the server for an answer nobody waits for.
TEST(Connection, ACallCutShortBeforeItsPoolThreadFreesUpNeverReachesTheServer) {
  FakeSessionServer server;
  std::atomic<bool> release{false};
  Runtime rt({.blocking_threads = 1});
  rt.block_on([](FakeSessionServer& server, std::atomic<bool>& release) -> asio::awaitable<void> {
    co_await close_cut_short_behind_a_held_pool(server, release);
    release = true;
    // Queued after the Close on the one thread: done once the Close is.
    auto after = [] {};
    co_await velto::rt::run_blocking(std::move(after));
  }(server, release));
  EXPECT_TRUE(server.close_requests().empty());
}

// The runtime's end cancels the unary calls still running and waits for them, before it takes
// its pool down. A Close still queued behind a job that stops only when the pool goes must not
// hold that end.
TEST(Connection, ARuntimeEndIsNotHeldByACallQueuedBehindAJobThatStopsWithThePool) {
  FakeSessionServer server;
  std::atomic<bool> release{false};
  auto rt = std::make_unique<Runtime>(velto::rt::RuntimeOptions{.blocking_threads = 1});
  rt->block_on(close_cut_short_behind_a_held_pool(server, release));
  auto ending = std::async(std::launch::async, [&rt] { rt.reset(); });
  const bool ended = ending.wait_for(60s) == std::future_status::ready;
  release = true;  // lets an end that is held finish, so that the test itself ends
  ending.get();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(server.close_requests().empty());
}

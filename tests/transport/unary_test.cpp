#include "transport/unary.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>

#include "rt/runtime.hpp"
#include "support/fake_session_server.hpp"

using namespace velto::transport;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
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
    for (int i = 0; i < 500; ++i) {
      if (!server.open_requests().empty() && !server.close_requests().empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.open_requests().size(), 1u);
    ASSERT_EQ(server.close_requests().size(), 1u);
  }
  // Ended by the runtime as it went: nothing else would end them, since without an answer the
  // tasks that hold the connections never resume.
  for (int i = 0; i < 500 && server.cancelled_unanswered_calls() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.cancelled_unanswered_calls(), 2u);
}

#include "transport/unary.hpp"

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/fake_session_server.hpp"

using namespace velto::transport;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;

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

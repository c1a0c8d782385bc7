/*
 * Runs a real gRPC client against an in-process FakeSessionServer over loopback. It covers the
 * unary Open and Close calls and the bidirectional Channel stream. The server records each request
 * and stream it sees, and the tests read those records back. Server-side sends and finishes are
 * addressed by stream index, so a test must wait until the stream is recorded before acting on it.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "support/fake_session_server.hpp"

namespace pb = velto_core::proto;
using velto::testing::FakeSessionServer;
using velto::testing::StreamRecord;

TEST(GrpcLoopback, OpenChannelClose) {
  FakeSessionServer server;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = pb::VeltoService::NewStub(channel);

  {
    grpc::ClientContext ctx;
    pb::OpenRequest req;
    req.set_name("me@box");
    req.add_tunnel_ports(3000);
    pb::OpenResponse resp;
    ASSERT_TRUE(stub->Open(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.name(), "test-session");
    ASSERT_EQ(server.open_requests().size(), 1u);
    EXPECT_EQ(server.open_requests()[0].name(), "me@box");
  }

  {
    grpc::ClientContext ctx;
    auto stream = stub->Channel(&ctx);
    pb::ClientUpdate attach;
    attach.set_session_attach("test-session,test-token");
    ASSERT_TRUE(stream->Write(attach));
    // Waiting until the server has recorded the attach message makes stream 0 exist before the
    // server writes to it; sending earlier could address no stream.
    ASSERT_TRUE(server.wait_until(
        [](const std::vector<StreamRecord>& s) { return !s.empty() && !s[0].received.empty(); },
        std::chrono::seconds(5)));

    pb::ServerUpdate ping;
    ping.set_ping(0xDEADBEEFCAFEull);
    server.send(0, ping);
    pb::ServerUpdate in;
    ASSERT_TRUE(stream->Read(&in));
    ASSERT_TRUE(in.has_ping());

    pb::ClientUpdate pong;
    pong.set_pong(in.ping());
    ASSERT_TRUE(stream->Write(pong));
    // After WritesDone the next Read is expected to return false, meaning the server ended the
    // stream once the client half-closed, and Finish then reports OK.
    ASSERT_TRUE(stream->WritesDone());
    EXPECT_FALSE(stream->Read(&in));
    EXPECT_TRUE(stream->Finish().ok());

    // The record holds both client messages in send order, plus the peer address, which must be
    // the loopback address.
    const auto rec = server.stream(0);
    ASSERT_EQ(rec.received.size(), 2u);
    EXPECT_EQ(rec.received[0].update.session_attach(), "test-session,test-token");
    EXPECT_EQ(rec.received[1].update.pong(), 0xDEADBEEFCAFEull);
    EXPECT_NE(rec.peer.find("127.0.0.1"), std::string::npos);
  }

  {
    grpc::ClientContext ctx;
    pb::CloseRequest req;
    req.set_name("test-session");
    req.set_token("test-token");
    pb::CloseResponse resp;
    ASSERT_TRUE(stub->Close(&ctx, req, &resp).ok());
    ASSERT_EQ(server.close_requests().size(), 1u);
    EXPECT_EQ(server.close_requests()[0].token(), "test-token");
  }
}

TEST(GrpcLoopback, StreamEndsWithChosenStatus) {
  FakeSessionServer server;
  auto stub = pb::VeltoService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->Channel(&ctx);
  // No client message is written here; opening the call alone is expected to make the server
  // record stream 0.
  ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  // The code and message chosen on the server must reach the client unchanged through Finish,
  // after Read reports the end of the stream.
  server.finish(0,
                grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
  pb::ServerUpdate in;
  EXPECT_FALSE(stream->Read(&in));
  const auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "could not find the requested session");
}

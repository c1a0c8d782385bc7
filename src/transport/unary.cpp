#include "transport/unary.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "rt/suspend.hpp"
#include "transport/grpc_link.hpp"

namespace velto::transport {

namespace {

using rt::detail::WaiterPtr;

// One unary call: the gRPC callback delivers the status, a cancelled wait cancels the call.
template <class Response, class Start>
asio::awaitable<Response> unary_call(Start start) {
  struct Call {
    std::mutex mu;
    grpc::ClientContext ctx;
    Response response;
    grpc::Status status;
  };
  auto call = std::make_shared<Call>();
  auto enlist = [&](const WaiterPtr<>& w) {
    start(&call->ctx, &call->response, [call, w](grpc::Status status) {
      {
        std::lock_guard lock(call->mu);
        call->status = std::move(status);
        if (w->done) return;
        w->done = true;
      }
      rt::detail::complete(w, {});
    });
  };
  auto withdraw = [call](const WaiterPtr<>& w) {
    std::lock_guard lock(call->mu);
    if (w->done) return false;
    w->done = true;
    call->ctx.TryCancel();
    return true;
  };
  co_await rt::detail::suspend<>(enlist, withdraw);
  if (!call->status.ok()) throw StatusError(detail::from_grpc(call->status));
  co_return std::move(call->response);
}

}  // namespace

asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request) {
  auto* stub = connection.link().stub.get();
  auto req = std::make_shared<pb::OpenRequest>(std::move(request));
  auto start = [stub, req](grpc::ClientContext* ctx, pb::OpenResponse* resp, auto done) {
    stub->async()->Open(ctx, req.get(), resp, [req, done](grpc::Status s) { done(s); });
  };
  auto response = co_await unary_call<pb::OpenResponse>(std::move(start));
  co_return response;
}

asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request) {
  auto* stub = connection.link().stub.get();
  auto req = std::make_shared<pb::CloseRequest>(std::move(request));
  auto start = [stub, req](grpc::ClientContext* ctx, pb::CloseResponse* resp, auto done) {
    stub->async()->Close(ctx, req.get(), resp, [req, done](grpc::Status s) { done(s); });
  };
  auto response = co_await unary_call<pb::CloseResponse>(std::move(start));
  co_return response;
}

}  // namespace velto::transport

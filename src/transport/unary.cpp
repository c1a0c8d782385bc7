#include "transport/unary.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/foreign_calls.hpp"
#include "rt/suspend.hpp"
#include "transport/grpc_link.hpp"

namespace velto::transport {

namespace {

using rt::detail::WaiterPtr;

// One unary call: the gRPC callback delivers the status, a cancelled wait cancels the call.
// The callback runs on gRPC's threads and posts into the caller's runtime, so the call is
// registered there: a runtime that goes cancels it and waits for the callback first.
template <class Response, class Start>
asio::awaitable<Response> unary_call(Start start) {
  struct Call {
    std::mutex mu;
    grpc::ClientContext ctx;
    Response response;
    grpc::Status status;
    rt::ForeignCalls::Entry entry;  // until the callback is done with the runtime
  };
  auto call = std::make_shared<Call>();
  const auto ex = co_await asio::this_coro::executor;
  auto enlist = [&](const WaiterPtr<>& w) {
    // Entered before the call starts: its callback may run at once on another thread.
    auto entry = rt::enter_foreign_call(ex, [weak = std::weak_ptr<Call>(call)] {
      if (auto c = weak.lock()) c->ctx.TryCancel();
    });
    {
      std::lock_guard lock(call->mu);
      call->entry = std::move(entry);
    }
    start(&call->ctx, &call->response, [call, w](grpc::Status status) {
      rt::ForeignCalls::Entry entry;  // ended last, once nothing here can reach the runtime
      {
        std::lock_guard lock(call->mu);
        entry = std::move(call->entry);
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

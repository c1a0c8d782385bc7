#include "transport/unary.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stop_token>
#include <utility>

#include "rt/foreign_calls.hpp"
#include "rt/runtime.hpp"
#include "transport/grpc_link.hpp"

namespace velto::transport {

namespace {

// One unary call, made on the blocking pool: a cancelled wait cancels the call. It is also
// registered with the runtime, so a runtime that goes cancels it before joining its pool.
template <class Response, class Invoke>
asio::awaitable<Response> unary_call(Invoke invoke) {
  struct Call {
    grpc::ClientContext ctx;
    Response response;
  };
  auto call = std::make_shared<Call>();
  const auto ex = co_await asio::this_coro::executor;
  auto entry = rt::enter_foreign_call(ex, [weak = std::weak_ptr<Call>(call)] {
    if (auto c = weak.lock()) c->ctx.TryCancel();
  });
  auto job = [call, invoke = std::move(invoke),
              entry = std::move(entry)](std::stop_token stop) mutable {
    std::stop_callback on_stop(stop, [&call] { call->ctx.TryCancel(); });
    grpc::Status status = invoke(&call->ctx, &call->response);
    entry = {};
    return status;
  };
  const grpc::Status status = co_await rt::run_blocking(std::move(job));
  if (!status.ok()) throw StatusError(detail::from_grpc(status));
  co_return std::move(call->response);
}

}  // namespace

asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request) {
  auto* stub = connection.link().stub.get();
  auto invoke = [stub, request = std::move(request)](grpc::ClientContext* ctx,
                                                     pb::OpenResponse* response) {
    return stub->Open(ctx, request, response);
  };
  auto response = co_await unary_call<pb::OpenResponse>(std::move(invoke));
  co_return response;
}

asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request) {
  auto* stub = connection.link().stub.get();
  auto invoke = [stub, request = std::move(request)](grpc::ClientContext* ctx,
                                                     pb::CloseResponse* response) {
    return stub->Close(ctx, request, response);
  };
  auto response = co_await unary_call<pb::CloseResponse>(std::move(invoke));
  co_return response;
}

}  // namespace velto::transport

#include "transport/unary.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "rt/foreign_calls.hpp"
#include "rt/runtime.hpp"
#include "transport/detail/grpc_link.hpp"

namespace velto::transport {

namespace {

// One unary call, made on the blocking pool: a cancelled wait cancels the call. `invoke` holds
// the stub it calls, since a cancelled caller resumes at once and drops its connection while
// the job may still be queued or running. The call is also registered with the runtime, so a
// runtime that goes cancels it before joining its pool; a call not started yet leaves at once, as
// its pool thread may be held by jobs that end only when the pool stops.
// What gRPC's client says, with an OK status from the server, when the reply did not decode as
// the method's message (or none came).
constexpr std::string_view undecoded_reply = "No message returned for unary request";

template <class Response, class Invoke>
asio::awaitable<Response> unary_call(std::string_view method, Invoke invoke) {
  struct Call {
    std::mutex mu;
    bool started = false;
    bool cancelled = false;
    rt::ForeignCalls::Entry entry;  // until the job can no longer call the server
    grpc::ClientContext ctx;
    Response response;
  };
  auto call = std::make_shared<Call>();
  const auto ex = co_await asio::this_coro::executor;
  call->entry = rt::enter_foreign_call(ex, [weak = std::weak_ptr<Call>(call)] {
    auto c = weak.lock();
    if (!c) return;
    rt::ForeignCalls::Entry unstarted;
    {
      std::lock_guard lock(c->mu);
      c->cancelled = true;
      if (!c->started) unstarted = std::move(c->entry);
    }
    c->ctx.TryCancel();
  });
  auto job = [call, invoke = std::move(invoke)](std::stop_token stop) {
    rt::ForeignCalls::Entry entry;  // ended last, once the server can no longer be called
    {
      std::lock_guard lock(call->mu);
      // Nobody waits for the answer any more: the server is not asked.
      if (call->cancelled || stop.stop_requested()) {
        entry = std::move(call->entry);
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled before it started");
      }
      call->started = true;
    }
    std::stop_callback on_stop(stop, [&call] { call->ctx.TryCancel(); });
    grpc::Status status = invoke(&call->ctx, &call->response);
    std::lock_guard lock(call->mu);
    entry = std::move(call->entry);
    return status;
  };
  const grpc::Status status = co_await rt::run_blocking(std::move(job));
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
      status.error_message() == undecoded_reply) {
    throw Error(fmt::format("the server's reply to {} is not one velto can read", method));
  }
  if (!status.ok()) throw StatusError(detail::from_grpc(status));
  co_return std::move(call->response);
}

}  // namespace

asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request) {
  auto invoke = [stub = connection.link().stub, request = std::move(request)](
                    grpc::ClientContext* ctx, pb::OpenResponse* response) {
    return stub->Open(ctx, request, response);
  };
  auto response = co_await unary_call<pb::OpenResponse>("Open", std::move(invoke));
  co_return response;
}

asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request) {
  auto invoke = [stub = connection.link().stub, request = std::move(request)](
                    grpc::ClientContext* ctx, pb::CloseResponse* response) {
    return stub->Close(ctx, request, response);
  };
  auto response = co_await unary_call<pb::CloseResponse>("Close", std::move(invoke));
  co_return response;
}

}  // namespace velto::transport

#include "rt/runtime.hpp"

#include <malloc.h>

#include <algorithm>

#include "rt/foreign_calls.hpp"

namespace velto::rt {

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : BlockingPool(ctx, default_blocking_threads) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : asio::execution_context::service(ctx), pool_(threads) {}

void BlockingPool::stop_and_join() {
  stopping_.request_stop();
  pool_.stop();
  pool_.join();
}

void BlockingPool::shutdown() { stop_and_join(); }

BlockingPool& detail::blocking_pool_of(const Executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(std::max<std::size_t>(options.worker_threads, 1))) {
  // glibc gives threads arenas of their own, up to eight per CPU. Output chunks are allocated
  // on one worker and freed on another, so every arena would keep its own peak of them.
  ::mallopt(M_ARENA_MAX, 2);
  asio::make_service<BlockingPool>(io_, std::max<std::size_t>(options.blocking_threads, 1));
  const std::size_t workers = std::max<std::size_t>(options.worker_threads, 1);
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // First the calls gRPC's threads drive into the context, while the workers still run.
  asio::use_service<ForeignCalls>(io_).cancel_and_wait();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // A blocking task still running (a shell that is starting) may make I/O objects on the
  // context: it ends before the context's services are taken down.
  asio::use_service<BlockingPool>(io_).stop_and_join();
}

}  // namespace velto::rt

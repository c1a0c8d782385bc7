#include "rt/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace velto::rt {

namespace asio = boost::asio;

asio::awaitable<bool> run_unless(asio::awaitable<void> task, asio::awaitable<void> stop) {
  using namespace asio::experimental;
  const auto ex = co_await asio::this_coro::executor;
  // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
  auto group = make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                   asio::co_spawn(ex, std::move(stop), asio::deferred));
  auto [order, task_error, stop_error] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  if (!task_error) co_return true;
  // The task failed first, or both were cancelled from outside.
  if (order[0] == 0 || stop_error) std::rethrow_exception(task_error);
  co_return false;
}

}  // namespace velto::rt

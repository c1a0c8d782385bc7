#pragma once
// The program's asynchronous runtime: one io_context run by a few threads, and a separate pool
// for blocking work reached through run_blocking().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/waiter_list.hpp"

// g++ 12 destroys a lambda with captures (or any brace-initialised temporary with a
// destructor) twice when it is created inside a co_await expression. Name it first:
//   auto job = [path] { return read(path); };
//   auto text = co_await run_blocking(std::move(job));

namespace velto::rt {

using Executor = asio::any_io_executor;

// The blocking pool of one execution context (created with it on first use; a Runtime joins it
// after its workers, and the context's shutdown again, for contexts without one).
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx);
  BlockingPool(asio::execution_context& ctx, std::size_t threads);
  asio::thread_pool& pool() { return pool_; }
  // Requested when the pool is taken down: nobody waits for a result any more.
  std::stop_token stopping() const { return stopping_.get_token(); }
  // Drops the tasks not started yet, asks the running ones that can stop to stop (see
  // run_blocking) and waits for them.
  void stop_and_join();

 private:
  void shutdown() override;
  std::stop_source stopping_;
  asio::thread_pool pool_;
};

// Sized for the work, not the machine: a session's hot path is one chain of hand-offs (shell
// task, stream loop, gRPC write) that gains nothing from more threads, and every idle worker is
// one more thread a post may wake. With one worker, a hand-off between tasks never leaves the
// thread; blocking work has its pool. The pool covers the three key derivations at start-up
// side by side, with room for the session's other blocking jobs (two tool installs at most,
// scans, shell starts).
inline constexpr std::size_t default_worker_threads = 1;
inline constexpr std::size_t default_blocking_threads = 6;

struct RuntimeOptions {
  // With more than one worker, a task that races waits (`||`, `&&`, run_unless, a signal that
  // stops it) runs on one strand: asio's cancellation slots are not safe to emit on one thread
  // while another installs a handler in them.
  std::size_t worker_threads = default_worker_threads;
  std::size_t blocking_threads = default_blocking_threads;
};

class Runtime {
 public:
  // A context run by one thread is told so: its posts from that thread then stay in its own
  // queue, unlocked.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops the workers and joins them, then the blocking pool
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs `task` on the runtime and waits for it on the calling (non-runtime) thread; returns
  // its result or re-throws its exception.
  //
  // GCC 12 inlines asio's frame allocation into the wrapper's start and then mistakes the
  // matching frame release for a mismatched one (a false -Wmismatched-new-delete); whether it
  // does depends on the size of T.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    auto wrapper = [](asio::awaitable<T> t, auto& out) -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out.emplace(0);
      } else {
        out.emplace(co_await std::move(t));
      }
    };
    asio::co_spawn(io_, wrapper(std::move(task), result), asio::use_future).get();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
#pragma GCC diagnostic pop

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

namespace detail {
BlockingPool& blocking_pool_of(const Executor& ex);
}

// Starts fn() on the blocking pool of ex's context and does not wait for it. fn must not throw.
template <class F>
void spawn_blocking(const Executor& ex, F fn) {
  asio::post(detail::blocking_pool_of(ex).pool(), std::move(fn));
}

// Runs fn() on the blocking pool and resumes on the caller's executor with its result, or
// re-throws its exception. When the caller is cancelled it resumes at once with
// operation_aborted; fn runs on and its result is dropped. An fn that takes a std::stop_token
// is asked to stop at that moment, and when the pool is taken down while it runs (the
// runtime's end waits for it, and a detached caller never resumes).
template <class F>
auto run_blocking(F fn) {
  constexpr bool stoppable = std::is_invocable_v<F&, std::stop_token>;
  using R =
      std::decay_t<typename std::conditional_t<stoppable, std::invoke_result<F&, std::stop_token>,
                                               std::invoke_result<F&>>::type>;
  return [](F fn) -> asio::awaitable<R> {
    struct Job {
      std::mutex mu;
      WaiterList<> caller;  // until the result is in, or the caller is cancelled
      std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
      std::exception_ptr error;
      std::stop_source stop;
    };
    auto job = std::make_shared<Job>();
    auto& blocking = detail::blocking_pool_of(co_await asio::this_coro::executor);
    // Starts fn as the caller enlists (under job->mu, so that the job's end finds it there).
    const auto start = [&]() -> WaiterList<>::Answer {
      asio::post(blocking.pool(), [job, fn = std::move(fn), &blocking]() mutable {
        try {
          auto call = [&] {
            if constexpr (stoppable) {
              std::stop_callback on_pool_end(blocking.stopping(),
                                             [&job] { job->stop.request_stop(); });
              return fn(job->stop.get_token());
            } else {
              return fn();
            }
          };
          if constexpr (std::is_void_v<R>) {
            call();
            job->result.emplace(0);
          } else {
            job->result.emplace(call());
          }
        } catch (...) {
          job->error = std::current_exception();
        }
        Wakeup<> caller;
        {
          std::lock_guard lock(job->mu);
          caller = job->caller.take_first();
        }
        caller.wake();
      });
      return std::nullopt;
    };
    const auto withdrawn = [job] {
      job->stop.request_stop();
      return [] {};
    };
    co_await job->caller.wait_or_withdraw(job, job->mu, start, withdrawn);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
  }(std::move(fn));
}

// Starts `task` detached on `ex` and returns the signal that stops it. Emit the signal on `ex`
// only (a strand, when other threads want to stop the task). The signal is owned by the spawn
// itself: the coroutine machinery touches it after the task's own frame is gone, so it must
// not live in an object the task may outlive or share with a later spawn.
//
// Call it on `ex` and store the result there, before anything can emit it: whoever emits
// reads the stored signal on `ex`, and a store made from another thread can still be unseen
// (or half written) when that read runs. A stop that comes before the store must be recorded
// where the task looks before it first waits, since emitting then reaches nothing.
template <class Ex>
std::shared_ptr<asio::cancellation_signal> spawn_stoppable(const Ex& ex,
                                                           asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto slot = signal->slot();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
  return signal;
}

}  // namespace velto::rt

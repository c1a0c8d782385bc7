/*
 * Exercises the runtime's pieces: Runtime with its worker and blocking thread pools, run_blocking
 * with stop tokens, Semaphore, ShutdownSignals and run_unless. Tests either drive a coroutine
 * through block_on from the test thread or run it under run_async. Effects that happen on another
 * thread or through signal delivery are awaited by polling loops. Each loop gives up after 30s, a
 * bound only a hang reaches, and its checks follow it.
 */
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <memory>
#include <thread>

#include "rt/race.hpp"
#include "rt/semaphore.hpp"
#include "rt/signals.hpp"
#include "support/async.hpp"
#include "util/error.hpp"

using namespace velto::rt;
using namespace boost::asio::experimental::awaitable_operators;
using velto::testing::sleep_for;
using velto::testing::yield_now;
using namespace std::chrono_literals;

// The function runs on a thread other than the awaiting coroutine's, and the coroutine then
// resumes on the runtime's own context.
TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto ok = rt.block_on([](Runtime& rt) -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    // True only when this coroutine is running on a thread of the runtime's context.
    const bool back_on_runtime = rt.context().get_executor().running_in_this_thread();
    co_return worker != caller&& back_on_runtime;
  }(rt));
  EXPECT_TRUE(ok);
}

TEST(Runtime, RunBlockingRethrowsTheFunctionsError) {
  Runtime rt;
  // The first attempt checks only the type; the second checks that the message survives the trip
  // back across threads.
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw velto::Error("derivation failed"); })),
               velto::Error);
  try {
    rt.block_on(run_blocking([] { throw velto::Error("derivation failed"); }));
  } catch (const velto::Error& e) {
    EXPECT_STREQ(e.what(), "derivation failed");
  }
}

// When run_blocking loses a race it ends at once, and the function is asked to stop through its
// stop_token.
TEST(Runtime, CancelledRunBlockingResumesAtOnceAndAsksTheFunctionToStop) {
  Runtime rt;
  std::atomic<bool> saw_stop{false};
  auto winner = rt.block_on([](std::atomic<bool>& saw_stop) -> asio::awaitable<std::size_t> {
    // The job loops until a stop is requested, so only the 20ms timer can win the race.
    auto r = co_await (run_blocking([&saw_stop](std::stop_token stop) {
                         while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                         saw_stop = true;
                       }) ||
                       sleep_for(20ms));
    co_return r.index();
  }(saw_stop));
  // Index 1: the timer won.
  EXPECT_EQ(winner, 1u);
  // The stop is asked for as the race ends; the bound is only for a job never told to stop.
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       !saw_stop && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(saw_stop);
}

// A detached task never resumes once the runtime ends; its blocking job must not hold the end.
TEST(Runtime, TheRuntimesEndAsksABlockingJobStillRunningToStop) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  // Held in a unique_ptr so the runtime can be ended at a chosen point by reset.
  auto rt = std::make_unique<Runtime>();
  auto task = [](std::atomic<bool>& started, std::atomic<bool>& saw_stop) -> asio::awaitable<void> {
    auto job = [&started, &saw_stop](std::stop_token stop) {
      started = true;
      // 30000 sleeps of 1ms cap the job near 30s if no stop ever comes.
      for (int i = 0; i < 30000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
      saw_stop = stop.stop_requested();
    };
    co_await run_blocking(std::move(job));
  };
  asio::co_spawn(rt->executor(), task(started, saw_stop), asio::detached);
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       !started && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(2ms);
  }
  // The job must be running before the runtime ends, or the stop would not be exercised.
  ASSERT_TRUE(started);
  // The check right after reset expects ending the runtime both to ask the job to stop and to wait
  // until it has noticed.
  rt.reset();
  EXPECT_TRUE(saw_stop);
}

// Permits go to waiters in the order they queued, and a waiter that gave up leaves no claim
// behind.
TEST(Semaphore, ServesWaitersInOrderAndACancelledWaiterTakesNothing) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    Semaphore sem(2);
    // Both permits are taken, one by waiting and one without.
    auto a = co_await sem.acquire();
    auto b = sem.try_acquire();
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());

    // A waiter that gives up: its permit goes to the next in line.
    auto gave_up = co_await (sem.acquire() || sleep_for(5ms));
    EXPECT_EQ(gave_up.index(), 1u);

    std::vector<int> order;
    auto ex = co_await asio::this_coro::executor;
    // Each spawn is followed by a yield so the waiters queue as 0, 1, 2.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [](Semaphore& sem, std::vector<int>& order, int i) -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            order.push_back(i);
            // The permit p is held across a yield and given back when the coroutine ends.
            co_await yield_now();
          }(sem, order, i),
          asio::detached);
      co_await yield_now();
    }
    EXPECT_TRUE(order.empty());
    // Both permits return: a through release, b by destroying the optional's permit.
    a.release();
    b.reset();
    for (int i = 0; i < 10; ++i) co_await yield_now();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Once all three waiters have finished, both permits are free again.
    EXPECT_EQ(sem.available(), 2u);
  });
}

TEST(Signals, HangupEndsTheWait) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    ShutdownSignals signals(co_await asio::this_coro::executor);
    bool got = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](ShutdownSignals& signals, bool& got) -> asio::awaitable<void> {
          // Ends once one shutdown signal has been counted.
          co_await signals.wait_for(1);
          got = true;
        }(signals, got),
        asio::detached);
    co_await yield_now();
    ::raise(SIGHUP);
    // Signal delivery is asynchronous, so the flag is polled.
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         !got && std::chrono::steady_clock::now() < give_up;) {
      co_await sleep_for(5ms);
    }
    EXPECT_TRUE(got);
  });
}

TEST(Signals, WaitIsCancellable) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    ShutdownSignals signals(co_await asio::this_coro::executor);
    // The wait for a signal that never comes loses to the timer and is cancelled.
    auto r = co_await (signals.wait_for(1) || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
  });
}

// Caught from the moment they are made, before anyone waits: two signals in a row are both
// counted, and a wait for a count already reached ends at once.
TEST(Signals, SignalsBeforeAnyWaitAreCaughtAndCounted) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    ShutdownSignals signals(co_await asio::this_coro::executor);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         signals.received() < 2 && std::chrono::steady_clock::now() < give_up;) {
      co_await sleep_for(5ms);
    }
    EXPECT_EQ(signals.received(), 2u);
    // Two signals are already counted, so wait_for(2) wins at once against the 30s timer.
    auto r = co_await (signals.wait_for(2) || sleep_for(30s));
    EXPECT_EQ(r.index(), 0u);
  });
}

TEST(Signals, ASignalThatCannotBeCaughtFailsTheRegistration) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    // An explicit list replaces the default signals; SIGKILL cannot be caught, so the constructor
    // throws.
    const NamedSignal required[] = {{SIGKILL, "SIGKILL"}};
    try {
      ShutdownSignals signals(co_await asio::this_coro::executor, required);
      ADD_FAILURE() << "registered";
    } catch (const velto::Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("failed to register SIGKILL handler: "))
          << e.what();
    }
  });
}

// A task cut short by a wait: its failure is reported at once (never swallowed while the wait
// goes on), and a wait that ends first cancels it.
TEST(RunUnless, ReportsTheTasksEndOrItsCuttingShort) {
  velto::testing::run_async([]() -> asio::awaitable<void> {
    // Each call makes a new one-hour sleep, one per race.
    const auto never = [] { return sleep_for(std::chrono::hours(1)); };

    // Each race is named first (see rt/runtime.hpp on g++ 12 and temporaries).
    auto quick = run_unless(sleep_for(1ms), never());
    // The 1ms task finishes first: true.
    EXPECT_TRUE(co_await std::move(quick));

    auto failing = []() -> asio::awaitable<void> {
      co_await yield_now();
      throw velto::Error("task failed");
    };
    try {
      auto race = run_unless(failing(), never());
      co_await std::move(race);
      ADD_FAILURE() << "the failure was swallowed";
    } catch (const velto::Error& e) {
      EXPECT_STREQ(e.what(), "task failed");
    }

    bool cancelled = false;
    auto endless = [](bool& cancelled) -> asio::awaitable<void> {
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        cancelled = true;
        // Rethrown so the race sees the task end by cancellation.
        throw;
      }
    };
    auto cut = run_unless(endless(cancelled), sleep_for(1ms));
    // False: the 1ms wait cut the task short, and it was cancelled rather than left running.
    EXPECT_FALSE(co_await std::move(cut));
    EXPECT_TRUE(cancelled);
  });
}

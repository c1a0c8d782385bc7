// Waiting for a count of steps done, reached from another thread or already there.
#include "rt/progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "rt/race.hpp"
#include "support/async.hpp"

namespace velto::rt {
namespace {

using namespace std::chrono_literals;

// Waits on the test's context until `done` is set by a waiter that ended; false when it never
// was, after a bound only a hung wait reaches.
asio::awaitable<bool> ends(const bool& done) {
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       !done && std::chrono::steady_clock::now() < give_up;) {
    co_await testing::sleep_for(1ms);
  }
  co_return done;
}

TEST(Progress, AWaitEndsOnceItsStepIsReachedAndNotBefore) {
  Progress progress;
  progress.reach(2);
  progress.reach(1);  // lower: nothing changes
  EXPECT_EQ(progress.reached(), 2u);
  testing::run_async([&]() -> asio::awaitable<void> {
    co_await progress.wait_for(2);  // there already
    bool third = false;
    bool fourth = false;
    auto wait = [&](std::uint64_t step, bool& done) -> asio::awaitable<void> {
      co_await progress.wait_for(step);
      done = true;
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, wait(3, third), asio::detached);
    asio::co_spawn(ex, wait(4, fourth), asio::detached);
    co_await testing::yield_now();
    // From another thread, as the worker that counts steps does.
    std::thread([&] { progress.reach(3); }).join();
    CO_ASSERT_TRUE(co_await ends(third));
    co_await testing::sleep_for(20ms);  // time for a wrong wake-up to show
    EXPECT_FALSE(fourth);
    progress.reach(5);
    EXPECT_TRUE(co_await ends(fourth));
  });
}

TEST(Progress, ACancelledWaitLeavesNothingBehind) {
  Progress progress;
  testing::run_async([&]() -> asio::awaitable<void> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 10ms);
    EXPECT_FALSE(co_await run_unless(progress.wait_for(1), limit.async_wait(asio::use_awaitable)));
  });
  progress.reach(1);  // no waiter left to complete
  EXPECT_EQ(progress.reached(), 1u);
}

}  // namespace
}  // namespace velto::rt

// Admission against a byte budget, with a bounded queue for work that may wait for room.
#include "rt/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "support/async.hpp"

namespace velto::rt {
namespace {

using namespace std::chrono_literals;

// True only for a refusal with that reason; a ticket gives false.
bool refused_for(const std::variant<Admissions::Ticket, Admissions::Refused>& got,
                 Admissions::Refused why) {
  const auto* refused = std::get_if<Admissions::Refused>(&got);
  return refused && *refused == why;
}

// With a budget of 10 and 8 held, 2 is left. The 5 cannot fit, and the 1, which would fit, waits
// behind it because waiters are let in in arrival order.
TEST(Admissions, WaitersGetRoomInArrivalOrderAndALightOneNeverPassesAHeavyOne) {
  Admissions budget(10, AdmissionQueue{.capacity = 2, .patience = 60s});
  std::vector<std::size_t> admitted;
  std::vector<Admissions::Ticket> tickets;
  testing::run_async([&]() -> asio::awaitable<void> {
    auto held = budget.try_admit(8);
    CO_ASSERT_TRUE(held);
    auto wait = [&](std::size_t weight) -> asio::awaitable<void> {
      auto got = co_await budget.admit(weight);
      if (auto* ticket = std::get_if<Admissions::Ticket>(&got)) {
        admitted.push_back(weight);
        tickets.push_back(std::move(*ticket));
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, wait(5), asio::detached);
    asio::co_spawn(ex, wait(1), asio::detached);  // it would fit, but the heavy one came first
    // A few turns of the loop let both spawned waiters reach the queue.
    for (int i = 0; i < 10; ++i) co_await testing::yield_now();
    EXPECT_TRUE(admitted.empty());
    EXPECT_EQ(budget.waiting(), 2u);
    // The queue holds 2, so a third waiter is refused at once. 11 is more than the whole budget of
    // 10 and so can never fit.
    EXPECT_TRUE(refused_for(co_await budget.admit(1), Admissions::Refused::queue_full));
    EXPECT_TRUE(refused_for(co_await budget.admit(11), Admissions::Refused::too_heavy));

    // Releasing 8 empties the budget: 5 goes in, then 1, leaving 6 held.
    held->release();
    for (int i = 0; i < 10 && admitted.size() < 2; ++i) co_await testing::yield_now();
    EXPECT_EQ(admitted, (std::vector<std::size_t>{5, 1}));
    EXPECT_EQ(budget.held(), 6u);
    EXPECT_EQ(budget.waiting(), 0u);
  });
}

// A heavy waiter that leaves the queue no longer holds back the lighter ones behind it.
TEST(Admissions, AWaiterThatLeavesLetsTheOnesBehindItThatFitIn) {
  // With a budget of 10 and 8 held, 2 is left. The heavy 5 sits first, holding back the 1 and the
  // 2.
  Admissions budget(10, AdmissionQueue{.capacity = 3, .patience = 60s});
  std::vector<std::size_t> admitted;
  std::vector<Admissions::Ticket> tickets;
  testing::run_async([&]() -> asio::awaitable<void> {
    auto held = budget.try_admit(8);
    CO_ASSERT_TRUE(held);
    auto wait = [&](std::size_t weight) -> asio::awaitable<void> {
      auto got = co_await budget.admit(weight);
      if (auto* ticket = std::get_if<Admissions::Ticket>(&got)) {
        admitted.push_back(weight);
        tickets.push_back(std::move(*ticket));
      }
    };
    auto heavy = [&]() -> asio::awaitable<void> {
      try {
        co_await wait(5);
      } catch (const boost::system::system_error&) {  // cancelled: it left the queue
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal leave;
    // The bound slot lets the test withdraw the heavy waiter: on terminal cancellation its admit
    // ends with a system_error, which heavy swallows.
    asio::co_spawn(ex, heavy(), asio::bind_cancellation_slot(leave.slot(), asio::detached));
    asio::co_spawn(ex, wait(1), asio::detached);
    asio::co_spawn(ex, wait(2), asio::detached);  // one more than fits once the first is in
    for (int i = 0; i < 10; ++i) co_await testing::yield_now();
    EXPECT_TRUE(admitted.empty());
    EXPECT_EQ(budget.waiting(), 3u);

    leave.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 1000 && admitted.empty(); ++i) co_await testing::yield_now();
    // With the 5 gone, 1 fits (8 + 1 = 9) but 2 does not (9 + 2 = 11), so only 1 goes in and 2
    // stays queued.
    EXPECT_EQ(admitted, (std::vector<std::size_t>{1}));
    EXPECT_EQ(budget.held(), 9u);
    EXPECT_EQ(budget.waiting(), 1u);
    held->release();
    // Releasing the 8 leaves 1 held, and 2 now fits.
    for (int i = 0; i < 1000 && admitted.size() < 2; ++i) co_await testing::yield_now();
    EXPECT_EQ(admitted, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(budget.waiting(), 0u);
  });
}

TEST(Admissions, AWaiterThatGetsNoRoomInTimeIsRefusedAndLeavesNothingHeld) {
  // With all 10 held and a patience of 20 ms, the waiter is refused with timed_out and its place
  // in the queue is freed.
  Admissions budget(10, AdmissionQueue{.capacity = 4, .patience = 20ms});
  testing::run_async([&]() -> asio::awaitable<void> {
    auto held = budget.try_admit(10);
    CO_ASSERT_TRUE(held);
    EXPECT_TRUE(refused_for(co_await budget.admit(1), Admissions::Refused::timed_out));
    EXPECT_EQ(budget.waiting(), 0u);
    held->release();
    EXPECT_EQ(budget.held(), 0u);
    auto now = co_await budget.admit(10);  // room at once: no wait
    EXPECT_TRUE(std::holds_alternative<Admissions::Ticket>(now));
    EXPECT_EQ(budget.held(), 10u);
  });
  // Both tickets ended with the coroutine, and their weight went back with them.
  EXPECT_EQ(budget.held(), 0u);
}

// Room given back by the stream (a kept ticket's weight) reaches the waiters as well.
TEST(Admissions, WeightGivenBackLetsTheNextWaiterIn) {
  // keep leaves the ticket's 7 counted as held until give_back returns it. A waiter for 7 (7 + 7 >
  // 10) therefore waits until then.
  Admissions budget(10, AdmissionQueue{.capacity = 1, .patience = 60s});
  bool in = false;
  testing::run_async([&]() -> asio::awaitable<void> {
    auto held = budget.try_admit(7);
    CO_ASSERT_TRUE(held);
    held->keep();
    auto wait = [&]() -> asio::awaitable<void> {
      auto got = co_await budget.admit(7);
      in = std::holds_alternative<Admissions::Ticket>(got);
    };
    asio::co_spawn(co_await asio::this_coro::executor, wait(), asio::detached);
    for (int i = 0; i < 10; ++i) co_await testing::yield_now();
    EXPECT_FALSE(in);
    budget.give_back(7);
    for (int i = 0; i < 10 && !in; ++i) co_await testing::yield_now();
    EXPECT_TRUE(in);
  });
}

}  // namespace
}  // namespace velto::rt

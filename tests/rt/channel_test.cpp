/*
 * Exercises the channel built by make_channel, a Sender and Receiver pair. Its close follows the
 * last sender clone or the receiver going away, its sends wait for room in arrival order, and a
 * cancelled wait loses no item. Most tests run inside run_async and spawn helper coroutines on the
 * same executor, then step them with yield_now before checking shared flags, so the number of
 * yields between an action and its check matters. Helpers take the channel ends and result slots
 * as parameters. The locals those refer to live in the outer coroutine, which outlives every
 * check.
 */
#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "support/async.hpp"

using namespace velto::rt;
using namespace boost::asio::experimental::awaitable_operators;
using velto::testing::run_async;
using velto::testing::sleep_for;
using velto::testing::yield_now;
namespace asio = boost::asio;
using std::chrono_literals::operator""ms;

namespace {

// Spawns a send that records when it finished and how.
struct SpawnedSend {
  // done is set whether the send returned or threw; closed is set only when it threw
  // ChannelClosed.
  bool done = false;
  bool closed = false;
};

// tx is taken by value, so the spawned coroutine owns a sender clone that keeps the channel open
// until its send ends; out must outlive the coroutine.
void spawn_send(Sender<int> tx, int value, SpawnedSend& out, asio::any_io_executor ex) {
  asio::co_spawn(
      ex,
      [](Sender<int> tx, int value, SpawnedSend& out) -> asio::awaitable<void> {
        try {
          co_await tx.send(value);
        } catch (const ChannelClosed&) {
          out.closed = true;
        }
        // Reached on both paths, so done alone says the send has ended and closed says how.
        out.done = true;
      }(std::move(tx), value, out),
      asio::detached);
}

// Whichever side wins is dropped; the caller only needs the loser's wait to be withdrawn before
// its next send.
asio::awaitable<void> race_ready_with_timer(Receiver<int>& rx) {
  co_await (rx.wait_ready() || sleep_for(0ms));
}

}  // namespace

// Closing by dropping the sender still lets the receiver read what was buffered before it reports
// the end.
TEST(Channel, ReceiverDrainsBufferedItemsAfterTheLastSenderIsGone) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<std::string>(4);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    co_await tx.send("a");
    co_await tx.send("b");
    // The only sender goes while two items are buffered.
    tx.reset();
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_TRUE(co_await rx.wait_ready());
    EXPECT_EQ(co_await rx.recv(), "b");
    // False once nothing is buffered and no sender is left, not merely when the channel is empty.
    EXPECT_FALSE(co_await rx.wait_ready());
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // Drained and sender-less reads as closed, not empty.
    EXPECT_EQ(rx.try_recv().status, TryRecvStatus::closed);
  });
}

TEST(Channel, ClosesOnlyWhenTheLastCloneOfTheSenderIsGone) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(2);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    // Copying the sender makes a second holder, so the channel stays open until both are reset.
    auto clone = tx;
    tx.reset();
    // Empty, not closed: the clone still counts as a sender.
    EXPECT_EQ(rx.try_recv().status, TryRecvStatus::empty);
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::optional<int>> got;
    // Coroutine lambdas take what they use as parameters: captures die with the closure.
    asio::co_spawn(
        ex,
        [](Receiver<int>& rx, std::optional<std::optional<int>>& got) -> asio::awaitable<void> {
          // The outer optional stays empty until recv ends; an inner nullopt is recv's answer for
          // a closed channel.
          got = co_await rx.recv();
        }(rx, got),
        asio::detached);
    // One yield lets the spawned recv start and park on the empty channel.
    co_await yield_now();
    EXPECT_FALSE(got.has_value());  // still open: the clone lives
    clone.reset();
    // Two yields give the woken recv time to resume and store its result.
    co_await yield_now();
    co_await yield_now();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  });
}

TEST(Channel, AWaitForTheSendersEndsWhenTheLastGoesWhileItemsAreStillBuffered) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(1);
    auto& rx = ch.rx;
    auto clone = ch.tx;
    // Capacity 1, so the channel is now full and the item sits until recv.
    EXPECT_EQ(ch.tx.try_send(1), TrySend::ok);
    // A lost race takes nothing; the item stays.
    auto lost = co_await (rx.wait_senders_gone_quietly() || sleep_for(10ms));
    // Index 1 means the timer won; the buffered item is untouched.
    EXPECT_EQ(lost.index(), 1u);
    bool gone = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Receiver<int>& rx, bool& gone) -> asio::awaitable<void> {
          co_await rx.wait_senders_gone_quietly();
          gone = true;
        }(rx, gone),
        asio::detached);
    // The original sender goes, but the clone keeps the channel open.
    ch.tx.reset();
    co_await yield_now();
    EXPECT_FALSE(gone);  // the clone lives
    EXPECT_FALSE(rx.senders_gone());
    clone.reset();
    co_await yield_now();
    co_await yield_now();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(rx.senders_gone());
    // The wait consumed nothing: the item is still read, then the end.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

// The non-blocking send reports full without waiting; a receive makes room again.
TEST(Channel, TrySendAnswersOkFullAndClosed) {
  auto ch = make_channel<int>(2);
  auto& tx = ch.tx;
  auto& rx = ch.rx;
  EXPECT_EQ(tx.try_send(1), TrySend::ok);
  EXPECT_EQ(tx.try_send(2), TrySend::ok);
  int kept = 3;
  // The full attempt is followed by a fresh send of 3 rather than reusing kept.
  EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::full);
  auto first = rx.try_recv();
  EXPECT_EQ(first.status, TryRecvStatus::ok);
  EXPECT_EQ(first.value, 1);
  // The receive above freed one of the two places.
  EXPECT_EQ(tx.try_send(3), TrySend::ok);
  { auto gone = std::move(rx); }
  // The moved-to receiver died at the end of its block, which closes the channel for senders.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
}

// A sender parked on a full channel is woken with ChannelClosed when the receiver goes, and later
// sends throw at once.
TEST(Channel, BlockedSenderFailsWhenTheReceiverGoes) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = make_channel<int>(1);
    // Fills capacity 1, so the spawned send of 2 has to wait.
    co_await ch.tx.send(1);
    SpawnedSend blocked;
    spawn_send(ch.tx, 2, blocked, ex);
    co_await yield_now();
    EXPECT_FALSE(blocked.done);
    { auto gone = std::move(ch.rx); }
    co_await yield_now();
    co_await yield_now();
    // The parked send ended, and by the ChannelClosed path.
    EXPECT_TRUE(blocked.done);
    EXPECT_TRUE(blocked.closed);
    bool threw = false;
    try {
      // A send on a channel already closed throws instead of waiting.
      co_await ch.tx.send(3);
    } catch (const ChannelClosed& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "channel closed");
    }
    EXPECT_TRUE(threw);
  });
}

// Closing from the receiver side refuses new sends but keeps buffered items readable.
TEST(Channel, ClosedReceiverRefusesSendsButStillDrains) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(4);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    co_await tx.send(7);
    rx.close();
    EXPECT_EQ(tx.try_send(8), TrySend::closed);
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

// A wait_ready cut short by a timer must not claim the item sent after it.
TEST(Channel, CancelledWaitUntilReadyLosesNothing) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(4);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    // The timer wins the race: the wait is cancelled, nothing is taken.
    auto first = co_await (rx.wait_ready() || sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);
    co_await tx.send(42);
    // The channel wins: the item is still there for recv (the timer is only a guard).
    auto second = co_await (rx.wait_ready() || sleep_for(std::chrono::seconds(30)));
    CO_ASSERT_TRUE(second.index() == 0u);
    EXPECT_TRUE(std::get<0>(second));
    EXPECT_EQ(co_await rx.recv(), 42);
    // Many lost races in a row, each with an item arriving right after.
    for (int i = 0; i < 50; ++i) {
      co_await race_ready_with_timer(rx);
      co_await tx.send(i);
      EXPECT_EQ(co_await rx.recv(), i);
    }
  });
}

// A recv cancelled while parked throws operation_aborted and leaves no claim on the next item.
TEST(Channel, CancelledRecvLeavesTheItemInTheChannel) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(4);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(
        ex,
        [](Receiver<int>& rx, bool& aborted) -> asio::awaitable<void> {
          try {
            co_await rx.recv();
          } catch (const boost::system::system_error& e) {
            // Only operation_aborted counts; any other error leaves aborted false.
            aborted = e.code() == asio::error::operation_aborted;
          }
        }(rx, aborted),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await yield_now();
    // The cancellation reaches the parked recv through the slot bound at spawn.
    cancel.emit(asio::cancellation_type::terminal);
    co_await yield_now();
    co_await yield_now();
    EXPECT_TRUE(aborted);
    co_await tx.send(5);
    // The withdrawn recv took nothing, so the next item reaches try_recv.
    EXPECT_EQ(rx.try_recv().value, 5);
  });
}

// Senders parked on a full channel are let in strictly in the order they parked.
TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = make_channel<int>(1);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    // Fills capacity 1, so every spawned send parks.
    co_await tx.send(0);
    std::vector<SpawnedSend> sends(5);
    for (int i = 1; i <= 5; ++i) {
      spawn_send(tx, i, sends[i - 1], ex);
      co_await yield_now();  // each sender queues before the next starts
    }
    EXPECT_EQ(tx.try_send(99), TrySend::full);  // no overtaking of waiting senders
    std::vector<int> got;
    // Six reads: 0 from the buffer, then each parked sender's value as room opens.
    for (int i = 0; i <= 5; ++i) got.push_back(*co_await rx.recv());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    co_await yield_now();  // the last sender finishes before `sends` goes
    // Every parked send returned normally.
    for (const auto& s : sends) EXPECT_TRUE(s.done && !s.closed);
  });
}

// With four worker threads, eight producers of 500 items each must deliver every item exactly once
// and in per-producer order.
TEST(Channel, ManyProducersOnARuntimeLoseAndDuplicateNothing) {
  velto::rt::Runtime rt({.worker_threads = 4});
  constexpr int producers = 8, per = 500;
  auto count = rt.block_on([]() -> asio::awaitable<long> {
    auto ex = co_await asio::this_coro::executor;
    // A capacity of 3 keeps producers blocking and waking often.
    auto ch = make_channel<int>(3);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    for (int p = 0; p < producers; ++p) {
      asio::co_spawn(
          ex,
          [](Sender<int> tx, int p) -> asio::awaitable<void> {
            // Values encode the producer: p*per+i, so v/per gives p back, e.g. producer 3's item 7
            // is 1507 and 1507/500 is 3.
            for (int i = 0; i < per; ++i) co_await tx.send(p * per + i);
          }(tx, p),
          asio::detached);
    }
    // Dropping the outer sender leaves only the producers' clones, so the loop below ends when the
    // last producer finishes.
    tx.reset();
    std::vector<int> last(producers, -1);
    long n = 0;
    while (auto v = co_await rx.recv()) {
      const int p = *v / per;
      // last starts at -1, below any value, so each producer's first item passes.
      EXPECT_GT(*v, last[p]);  // each producer's order is kept
      last[p] = *v;
      ++n;
    }
    co_return n;
  }());
  // 8 × 500 = 4000 items.
  EXPECT_EQ(count, producers * per);
}

TEST(Channel, AWeightBoundHoldsHeavyItemsBackYetAlwaysLetsOneIntoAnEmptyChannel) {
  run_async([]() -> asio::awaitable<void> {
    // An item weighs its string length; the channel holds at most 10 in total, while the count
    // bound is 16.
    const WeightBound<std::string> bound{10, [](const std::string& s) { return s.size(); }};
    auto ch = make_channel<std::string>(16, bound);
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    // Weight 25 is over the bound, yet the empty channel takes it.
    EXPECT_EQ(tx.try_send(std::string(25, 'a')), TrySend::ok);  // heavier than the bound
    // Already at 25, so even weight 1 is refused.
    EXPECT_EQ(tx.try_send(std::string("b")), TrySend::full);
    EXPECT_EQ(rx.try_recv().value, std::string(25, 'a'));
    // Drained to 0, so 6 fits.
    EXPECT_EQ(tx.try_send(std::string(6, 'c')), TrySend::ok);
    // 6 + 4 = 10: equal to the bound is allowed.
    EXPECT_EQ(tx.try_send(std::string(4, 'd')), TrySend::ok);  // exactly at the bound
    // Still 10, and 0 more fits.
    EXPECT_EQ(tx.try_send(std::string()), TrySend::ok);        // weighs nothing
    // 10 + 1 = 11 exceeds the bound.
    EXPECT_EQ(tx.try_send(std::string("e")), TrySend::full);

    // Waiting senders enter in order as the weight drops; a wait for room takes no place.
    auto ex = co_await asio::this_coro::executor;
    bool room = false;
    asio::co_spawn(
        ex,
        [](Sender<std::string>& tx, bool& room) -> asio::awaitable<void> {
          // Asks for room for weight 3 without sending anything; true when room exists.
          room = co_await tx.wait_room(3);
        }(tx, room),
        asio::detached);
    asio::co_spawn(
        ex,
        [](Sender<std::string> tx) -> asio::awaitable<void> {
          // Parks behind the room wait: 5 more would make 15.
          co_await tx.send(std::string(5, 'f'));
        }(tx),
        asio::detached);
    co_await yield_now();
    EXPECT_FALSE(room);
    EXPECT_EQ(rx.try_recv().value, std::string(6, 'c'));  // 4 left: the 5 fits
    co_await yield_now();
    EXPECT_FALSE(room);  // 9 now: 3 more would not fit
    EXPECT_EQ(rx.try_recv().value, std::string(4, 'd'));
    co_await yield_now();
    // After d leaves, the empty string and f weigh 5, and 5 + 3 = 8 fits, so the room wait ends
    // true.
    EXPECT_TRUE(room);
    EXPECT_EQ(rx.try_recv().value, std::string());
    // f is still buffered: the room wait reserved and took nothing.
    EXPECT_EQ(rx.try_recv().value, std::string(5, 'f'));
  });
}

TEST(Channel, ACancelledQuietWaitForRoomEndsWithNothingAndLeavesNoWaiterBehind) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(1);
    auto& tx = ch.tx;
    EXPECT_EQ(tx.try_send(1), TrySend::ok);
    asio::cancellation_signal cancel;
    // Filled only by the completion handler, with its exception and answer.
    std::optional<std::pair<std::exception_ptr, std::optional<bool>>> ended;
    asio::co_spawn(co_await asio::this_coro::executor, tx.wait_room_quietly(0),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr error, std::optional<bool> room) {
                         ended.emplace(error, room);
                       }));
    co_await yield_now();
    EXPECT_FALSE(ended.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    co_await yield_now();
    co_await yield_now();
    CO_ASSERT_TRUE(ended.has_value());
    // A quiet wait reports cancellation as a nullopt answer instead of throwing.
    EXPECT_FALSE(ended->first);  // no exception
    EXPECT_EQ(ended->second, std::nullopt);
    // The withdrawn wait holds nothing up: the room made next goes to the wait that follows.
    EXPECT_EQ(ch.rx.try_recv().value, 1);
    EXPECT_EQ(co_await tx.wait_room_quietly(0), std::optional<bool>(true));
  });
}

TEST(Channel, AWaitForRoomEndsFalseWhenTheReceiverGoes) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = make_channel<int>(1);
    auto& tx = ch.tx;
    EXPECT_EQ(tx.try_send(1), TrySend::ok);
    std::optional<bool> room;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Sender<int>& tx, std::optional<bool>& room) -> asio::awaitable<void> {
          room = co_await tx.wait_room(0);
        }(tx, room),
        asio::detached);
    co_await yield_now();
    EXPECT_FALSE(room.has_value());
    { auto gone = std::move(ch.rx); }
    co_await yield_now();
    // False, not nullopt: the wait ended because the receiver went, not because it was cancelled.
    EXPECT_EQ(room, std::optional<bool>(false));
  });
}

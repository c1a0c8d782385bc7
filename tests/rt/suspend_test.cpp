/*
 * Checks detail::suspend when the waiter is completed on another thread while its enlist callback
 * is still running, either by cancellation or by its owner. Enlist touches the coroutine's frame
 * after that completion, so the coroutine must not resume until enlist returns. Each case runs on
 * a two-worker Runtime, where an early resume could happen on the idle worker, and compares the
 * error and value the coroutine saw.
 */
#include "rt/detail/suspend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = velto::rt::detail;
using std::chrono_literals::operator""ms;

enum class Completer { cancellation, owner };

struct Outcome {
  // Set when the coroutine had already resumed before enlist finished.
  bool resumed_during_enlist = false;
  boost::system::error_code ec;
  int value = -1;
};

// Suspends with an enlist that has another thread complete the waiter, then gives the
// coroutine a moment to resume elsewhere before enlist uses the coroutine's frame again.
asio::awaitable<void> completed_during_enlist(Completer completer,
                                              asio::cancellation_signal& signal, Outcome& out) {
  // Shared so the copy captured by withdraw stays valid on any thread.
  auto owner_mu = std::make_shared<std::mutex>();
  std::atomic<bool> resumed{false};
  int enlisted = 0;  // in this frame, which enlist still uses after the completion
  auto enlist = [&](const detail::WaiterPtr<int>& w) {
    std::thread([&] {
      if (completer == Completer::cancellation) {
        signal.emit(asio::cancellation_type::terminal);
        return;
      }
      {
        std::lock_guard lock(*owner_mu);
        // Marked done under the lock so a later withdraw sees it and refuses.
        w->done = true;
      }
      detail::complete(w, {}, 7);
    }).join();
    // Allows up to 100ms for a wrongly early resume to show.
    for (int i = 0; i < 100 && !resumed; ++i) std::this_thread::sleep_for(1ms);
    out.resumed_during_enlist = resumed;
    ++enlisted;
  };
  auto withdraw = [owner_mu](const detail::WaiterPtr<int>& w) {
    std::lock_guard lock(*owner_mu);
    // The owner already completed it, so nothing is withdrawn.
    if (w->done) return false;
    w->done = true;
    return true;
  };
  try {
    out.value = co_await detail::suspend<int>(enlist, withdraw);
  } catch (const boost::system::system_error& e) {
    out.ec = e.code();
  }
  resumed = true;
  // Checks that enlist ran exactly once.
  EXPECT_EQ(enlisted, 1);
}

TEST(Suspend, AWaiterCompletedOnAnotherThreadWhileEnlistingResumesOnlyAfterEnlistReturns) {
  struct Case {
    Completer completer;
    boost::system::error_code ec;
    int value;
  };
  // Cancellation ends in operation_aborted and leaves value at -1; the owner's completion delivers
  // 7.
  const Case cases[] = {
      {Completer::cancellation, asio::error::operation_aborted, -1},
      {Completer::owner, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.completer));
    asio::cancellation_signal signal;
    Outcome out;
    std::promise<void> done;
    {
      // Two workers: the completion may resume the coroutine on the one not enlisting.
      velto::rt::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
      asio::co_spawn(rt.executor(), completed_during_enlist(c.completer, signal, out),
                     asio::bind_cancellation_slot(signal.slot(),
                                                  [&](std::exception_ptr) { done.set_value(); }));
      // Blocks until the coroutine's completion handler runs; the runtime then ends before the
      // checks.
      done.get_future().get();
    }
    EXPECT_FALSE(out.resumed_during_enlist);
    EXPECT_EQ(out.ec, c.ec);
    EXPECT_EQ(out.value, c.value);
  }
}

}  // namespace

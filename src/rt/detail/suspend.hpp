#pragma once
// The one way the runtime's primitives suspend a coroutine: a waiter that another thread (a
// sender, a releaser, a gRPC callback) completes, or that the caller's cancellation slot
// completes with operation_aborted. Whoever marks it done first completes it, exactly once.
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace velto::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

template <class... Args>
struct Waiter {
  // Built in place: Boost 1.81's move assignment of any_completion_handler recurses forever.
  template <class Handler>
  Waiter(Handler&& h, asio::any_io_executor ex)
      : handler(std::forward<Handler>(h)), work(std::move(ex)) {}

  asio::any_completion_handler<void(error_code, Args...)> handler;
  // Tracks work on the waiter's executor: a coroutine waiting for another thread keeps the
  // runtime running.
  asio::any_io_executor work;
  bool done = false;  // guarded by the owner's mutex

  // The hand-off between the suspending thread and the completer. On a runtime with several
  // workers a completion (a cancellation emitted elsewhere, an owner that answers at once) may
  // come while enlist still runs; resuming the coroutine then would free the frame that enlist
  // may still use. So the completer leaves its result here, and whichever of the two comes
  // second (enlist has returned, the result is in) resumes the coroutine.
  enum Step : int { enlisting = 0, enlisted = 1, completed = 2 };
  std::atomic<Step> step = enlisting;
  std::optional<std::tuple<error_code, Args...>> result;  // written once, by the completer
};

template <class... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

// Resumes the waiter's coroutine on its own executor with the stored result.
template <class... Args>
void resume(const WaiterPtr<Args...>& w) {
  auto ex = std::move(w->work);
  // Held by pointer: the erased handler's converting constructor would accept a copy of the
  // lambda and wrap the handler in itself.
  auto h = std::make_unique<decltype(w->handler)>(std::move(w->handler));
  auto result = std::move(*w->result);
  asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
    std::apply([&](error_code ec, Args&... v) { std::move (*h)(ec, std::move(v)...); }, result);
  });
}

// Completes the waiter: its coroutine resumes on its own executor, once enlist has returned.
// The caller has set `done` under its lock; call this after releasing it.
template <class... Args, class... Vals>
void complete(const WaiterPtr<Args...>& w, error_code ec, Vals&&... vals) {
  w->result.emplace(ec, std::forward<Vals>(vals)...);
  if (w->step.exchange(Waiter<Args...>::completed, std::memory_order_acq_rel) ==
      Waiter<Args...>::enlisted) {
    resume(w);
  }
}

// co_await suspend<Args...>(enlist, withdraw): `enlist(w)` runs once when the coroutine is
// suspended; it either completes w at once or records it with its owner. `withdraw(w)` runs on
// cancellation; under the owner's lock it returns false when w is already done, else it takes
// w out of the owner's lists, marks it done and returns true (w then ends with
// operation_aborted and default values). The coroutine resumes only after enlist has returned,
// so enlist may use the caller's frame, even when another thread completes w meanwhile.
//
// Both are taken by reference and named by the caller: g++ 12 destroys temporaries with
// destructors inside a co_await expression twice.
template <class... Args, class Token, class Enlist, class Withdraw>
auto suspend_with(Token token, const Enlist& enlist, const Withdraw& withdraw) {
  return asio::async_initiate<Token, void(error_code, Args...)>(
      [](auto handler, Enlist enlist, Withdraw withdraw) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        auto w = std::make_shared<Waiter<Args...>>(std::move(handler), std::move(work));
        if (slot.is_connected()) {
          struct Hook {
            std::weak_ptr<Waiter<Args...>> weak;
            Withdraw withdraw;
            void operator()(asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto w = weak.lock(); w && withdraw(w)) {
                complete(w, asio::error::operation_aborted, Args{}...);
              }
            }
          };
          slot.template emplace<Hook>(Hook{w, std::move(withdraw)});
        }
        enlist(w);
        if (w->step.exchange(Waiter<Args...>::enlisted, std::memory_order_acq_rel) ==
            Waiter<Args...>::completed) {
          resume(w);
        }
      },
      token, enlist, withdraw);
}

template <class... Args, class Enlist, class Withdraw>
auto suspend(const Enlist& enlist, const Withdraw& withdraw) {
  return suspend_with<Args...>(asio::use_awaitable, enlist, withdraw);
}

// As suspend(), but a cancelled wait resumes with operation_aborted in the result instead of
// throwing it: for waits that lose a race every time, where the exception would cost more
// than the wait.
template <class... Args, class Enlist, class Withdraw>
auto suspend_quietly(const Enlist& enlist, const Withdraw& withdraw) {
  return suspend_with<Args...>(asio::as_tuple(asio::use_awaitable), enlist, withdraw);
}

}  // namespace detail
}  // namespace velto::rt

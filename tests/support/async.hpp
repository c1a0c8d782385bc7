#pragma once
// Driving coroutines from tests.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "rt/channel.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"

namespace velto::testing {

namespace asio = boost::asio;

// Runs the coroutine made by `body()` on a fresh single-threaded io_context until nothing is
// left to do; re-throws what it threw.
template <class F>
void run_async(F body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// Lets every other ready handler of a single-threaded context run once.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class T>
asio::awaitable<void> take_next(rt::Receiver<T>& in, std::optional<T>& out) {
  out = co_await in.recv();
}

template <class T>
asio::awaitable<void> take_next_within(std::chrono::seconds bound, rt::Receiver<T>& in,
                                       std::optional<T>& out) {
  co_await rt::run_unless(take_next(in, out), sleep_for(bound));
}

// The next value `in` gives, taken on `rt`; nothing when the channel closed or `bound` passed
// first (a guard against a hung task, not a timing).
template <class T>
std::optional<T> next_within(rt::Runtime& rt, rt::Receiver<T>& in,
                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::optional<T> got;
  rt.block_on(take_next_within(bound, in, got));
  return got;
}

}  // namespace velto::testing

// ASSERT_TRUE for coroutine bodies (gtest's ASSERT_* use `return`).
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

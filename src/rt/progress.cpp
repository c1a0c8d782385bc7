/*
 * Records the highest step reached under a mutex shared with its waiters. reach() raises it and
 * wakes every waiter whose step is now covered, once the lock is released; wait_for() checks and
 * enlists under that same lock, so a reach in between is never missed.
 */
#include "rt/progress.hpp"

#include <optional>
#include <tuple>

namespace velto::rt {

Progress::Progress() : s_(std::make_shared<State>()) {}

void Progress::reach(std::uint64_t step) {
  Wakeups<> ready;
  {
    std::lock_guard lock(s_->mu);
    if (step <= s_->reached) return;
    s_->reached = step;
    ready = s_->waiters.take_if([step](std::uint64_t awaited) { return awaited <= step; });
  }
  ready.wake();
}

std::uint64_t Progress::reached() const {
  std::lock_guard lock(s_->mu);
  return s_->reached;
}

asio::awaitable<void> Progress::wait_for(std::uint64_t step) {
  auto s = s_;
  const auto ready = [&s, &step]() -> MarkedWaiterList<std::uint64_t>::Answer {
    if (s->reached < step) return std::nullopt;
    return std::tuple<>();
  };
  co_await s->waiters.wait(step, s, s->mu, ready);
}

}  // namespace velto::rt

/*
 * Counts free permits under a mutex, in state that each Permit shares. A released permit passes
 * straight to the oldest waiter, and the count rises only when nobody waits.
 */
#include "rt/semaphore.hpp"

#include <tuple>

namespace velto::rt {

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->permits = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!s_) return;
  Wakeup<> next;
  {
    std::lock_guard lock(s_->mu);
    next = s_->waiters.take_first();  // the permit passes straight to it
    if (!next) ++s_->permits;
  }
  s_.reset();
  next.wake();
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  // The copy keeps the state alive while a cancellation may still withdraw this waiter, even after
  // the Semaphore is gone.
  auto s = s_;
  auto now = try_acquire();
  if (now) co_return std::move(*now);
  const auto ready = [&s]() -> WaiterList<>::Answer {
    // Refusing while others wait keeps a newcomer from passing them, since a freed permit is
    // handed to the head instead of counted.
    if (s->permits == 0 || !s->waiters.empty()) return std::nullopt;
    --s->permits;
    return std::tuple<>();
  };
  co_await s->waiters.wait(s, s->mu, ready);
  co_return Permit(s);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(s_->mu);
  if (s_->permits == 0 || !s_->waiters.empty()) return std::nullopt;
  --s_->permits;
  return Permit(s_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->mu);
  return s_->permits;
}

}  // namespace velto::rt

/*
 * Admissions share one State, so tickets keep it alive after their Admissions is gone, and every
 * admitted weight sits in its atomic `held`. try_admit and the fast path of admit claim weight
 * with a compare-and-swap loop in take; only waiting goes through the mutex-guarded waiter list.
 * Each path that lowers `held` (release, a shrinking resize, give_back) then calls serve, which
 * grants head waiters under the lock and wakes them after it.
 */
#include "rt/admission.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <tuple>

#include "rt/race.hpp"

namespace velto::rt {

Admissions::Admissions(std::size_t budget, Queue queue)
    : s_(std::make_shared<State>(budget, queue)) {}

Admissions::Ticket& Admissions::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The weight held so far is given back first, or it would stay held for good.
    release();
    s_ = std::move(other.s_);
    weight_ = other.weight_;
  }
  return *this;
}

void Admissions::Ticket::release() {
  if (!s_) return;
  // Moving s_ out first makes a second release, or the destructor after one, do nothing.
  const auto s = std::move(s_);
  s->held.fetch_sub(weight_);
  serve(s);
}

bool Admissions::Ticket::resize(std::size_t weight) {
  if (!s_) return false;
  if (weight <= weight_) {
    s_->held.fetch_sub(weight_ - weight);
    weight_ = weight;
    serve(s_);
    return true;
  }
  const std::size_t more = weight - weight_;
  std::size_t held = s_->held.load();
  do {
    // Written as held > budget - more so the sum cannot overflow: budget 10, held 7, more 4 gives
    // 7 > 6, refused, and the ticket keeps its old weight.
    if (more > s_->budget || held > s_->budget - more) return false;
  } while (!s_->held.compare_exchange_weak(held, held + more));
  weight_ = weight;
  return true;
}

std::size_t Admissions::Ticket::keep() {
  // Read before the reset: weight() answers 0 once s_ is empty.
  const std::size_t kept = weight();
  s_.reset();
  return kept;
}

void Admissions::give_back(std::size_t weight) {
  // Never below nothing: a weight given back twice must not turn into a budget held for good.
  std::size_t held = s_->held.load();
  // Clamped at zero: held 3, weight 5 leaves 0.
  while (!s_->held.compare_exchange_weak(held, held > weight ? held - weight : 0)) {
  }
  serve(s_);
}

bool Admissions::take(State& s, std::size_t weight) {
  std::size_t held = s.held.load();
  do {
    // The weight > budget test comes first so budget - weight cannot wrap.
    if (weight > s.budget || held > s.budget - weight) return false;
  } while (!s.held.compare_exchange_weak(held, held + weight));
  return true;
}

std::optional<Admissions::Ticket> Admissions::try_admit(std::size_t weight) {
  if (!take(*s_, weight)) return std::nullopt;
  return Ticket(s_, weight);
}

Admissions::Granted Admissions::grant_locked(const std::shared_ptr<State>& s) {
  Granted granted;
  for (;;) {
    std::size_t weight = 0;
    // The predicate claims the weight itself, so each ticket built below holds weight already
    // added to `held`.
    auto next = s->waiters.take_first_if([&s, &weight](std::size_t wanted) {
      weight = wanted;
      return take(*s, wanted);
    });
    if (!next) break;
    s->queued.fetch_sub(1);
    granted.emplace_back(std::move(next), Ticket(s, weight));
  }
  return granted;
}

void Admissions::hand_out(Granted& granted) {
  for (auto& [waiter, ticket] : granted) waiter.wake(std::optional<Ticket>(std::move(ticket)));
}

void Admissions::serve(const std::shared_ptr<State>& s) {
  // Skips the lock when no one waits; the ordering of `queued` and `held` keeps this from missing
  // a waiter.
  if (s->queued.load() == 0) return;
  Granted granted;
  {
    std::lock_guard lock(s->mu);
    granted = grant_locked(s);
  }
  // Woken outside the lock.
  hand_out(granted);
}

boost::asio::awaitable<std::optional<Admissions::Ticket>> Admissions::wait_in_queue(
    std::shared_ptr<State> s, std::size_t weight, bool& full) {
  using Now = std::tuple<std::optional<Ticket>>;
  const auto ready = [&s, weight, &full]() -> Waiters::Answer {
    s->queued.fetch_add(1);
    // Taking at once only with no one queued keeps arrival order: a light newcomer never passes a
    // waiter ahead of it.
    if (s->waiters.empty() && take(*s, weight)) {
      s->queued.fetch_sub(1);
      return Now(Ticket(s, weight));
    }
    if (s->waiters.size() >= s->queue.capacity) {
      s->queued.fetch_sub(1);
      full = true;
      return Now(std::nullopt);
    }
    return std::nullopt;
  };
  // A waiter taken out may have held back lighter ones behind it that fit now.
  const auto withdrawn = [s] {
    s->queued.fetch_sub(1);
    // The grant happens here; the waking is left to the returned closure.
    return [granted = grant_locked(s)]() mutable { hand_out(granted); };
  };
  co_return co_await s->waiters.wait_or_withdraw(weight, s, s->mu, ready, withdrawn);
}

boost::asio::awaitable<std::variant<Admissions::Ticket, Admissions::Refused>> Admissions::admit(
    std::size_t weight) {
  // Could never fit, so it is refused without queueing.
  if (weight > s_->budget) co_return Refused::too_heavy;
  std::optional<Ticket> ticket;
  bool full = false;
  auto waiting = [](std::shared_ptr<State> s, std::size_t weight, bool& full,
                    std::optional<Ticket>& ticket) -> boost::asio::awaitable<void> {
    ticket = co_await wait_in_queue(std::move(s), weight, full);
  }(s_, weight, full, ticket);
  auto patience = [](std::chrono::milliseconds limit) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }(s_->queue.patience);
  // The lambdas wrote into `ticket` and `full` by reference; an empty ticket with `full` unset
  // means the patience ran out.
  co_await run_unless(std::move(waiting), std::move(patience));
  if (ticket) co_return std::move(*ticket);
  co_return full ? Refused::queue_full : Refused::timed_out;
}

std::size_t Admissions::held() const { return s_->held.load(); }

std::size_t Admissions::budget() const { return s_->budget; }

const Admissions::Queue& Admissions::queue() const { return s_->queue; }

std::size_t Admissions::waiting() const { return s_->queued.load(); }

}  // namespace velto::rt

#pragma once
// Coroutines waiting for a state that an owner keeps under its own mutex (a stream's headers, a
// held request's release, a permit, a step). The list's rules, kept here once: a waiter is
// checked and enlisted under one lock, so a change meanwhile wakes it; it is woken exactly once,
// by whoever takes it first (a wake-up or its own cancellation); and it is woken only after the
// lock is released.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "rt/detail/suspend.hpp"

namespace velto::rt {

template <class Mark, class... Args>
class MarkedWaiterList;
template <class... Args>
class Wakeups;

// One waiter taken from a list: wake it once the owner's lock is released.
template <class... Args>
class Wakeup {
 public:
  Wakeup() = default;
  explicit operator bool() const { return w_ != nullptr; }
  template <class... Vals>
  void wake(Vals&&... vals) {
    if (w_) detail::complete(std::exchange(w_, nullptr), {}, std::forward<Vals>(vals)...);
  }

 private:
  template <class, class...>
  friend class MarkedWaiterList;
  template <class...>
  friend class Wakeups;
  explicit Wakeup(detail::WaiterPtr<Args...> w) : w_(std::move(w)) {}
  detail::WaiterPtr<Args...> w_;
};

// The waiters taken from a list: wake them once the owner's lock is released.
template <class... Args>
class Wakeups {
 public:
  Wakeups() = default;
  template <class... Vals>
  void wake(const Vals&... vals) {
    for (auto& w : std::exchange(ws_, {})) detail::complete(w, {}, vals...);
  }
  // As wake(), for values that cannot be copied: each waiter resumes with the values of the
  // tuple that a call of `make()` returns.
  template <class Make>
  void wake_each(const Make& make) {
    for (auto& w : std::exchange(ws_, {})) {
      std::apply([&w](auto&&... v) { detail::complete(w, {}, std::move(v)...); }, make());
    }
  }
  // Adds more waiters taken, to be woken after these, in their order.
  void add(Wakeups more) {
    if (ws_.empty()) {
      ws_ = std::move(more.ws_);
    } else {
      for (auto& w : more.ws_) ws_.push_back(std::move(w));
    }
  }
  void add(Wakeup<Args...> one) {
    if (one) ws_.push_back(std::move(one.w_));
  }

 private:
  template <class, class...>
  friend class MarkedWaiterList;
  std::vector<detail::WaiterPtr<Args...>> ws_;
};

// A waiter list whose waiters each carry a mark of what they wait for (the step it waits to see
// reached, the room it needs), so that a wake-up takes those its change serves. A waiter
// resumes with Args... (none, a flag, a value). Every method but wait*() runs under the owner's
// mutex; the wait*() take that mutex themselves.
template <class Mark, class... Args>
class MarkedWaiterList {
 public:
  // What a wait answers at once, when the state it waits for is already there: its values.
  using Answer = std::optional<std::tuple<Args...>>;

  // co_await list.wait(mark, keep, mu, ready): `ready()` runs under `mu`; an answer resumes the
  // caller with it at once, else the caller waits, with its mark, until a wake-up takes it. The
  // mark is moved into the list as the caller enlists: pass a variable of the caller's own.
  // `keep` (the owner's shared pointer) keeps the owner and this list alive for as long as the
  // caller's cancellation may still withdraw the waiter; a withdrawn waiter throws
  // operation_aborted. `ready` runs before the caller resumes, so it may refer to the caller's
  // frame; pass it as a lambda without destructor (references only): g++ 12 destroys
  // temporaries with destructors inside a co_await expression twice.
  template <class Keep, class Ready>
  auto wait(Mark& mark, const Keep& keep, std::mutex& mu, const Ready& ready) {
    return wait(mark, keep, mu, ready, [] {});
  }
  // As above; `then()` runs after `mu` is released when `ready()` answered at once, before the
  // caller resumes (work the answer started that must not run under the lock).
  template <class Keep, class Ready, class Then>
  auto wait(Mark& mark, const Keep& keep, std::mutex& mu, const Ready& ready, const Then& then) {
    const auto enlist = enlister(mark, mu, ready, then);
    const auto withdraw = withdrawer(keep, mu);
    return detail::suspend<Args...>(enlist, withdraw);
  }
  // As wait(), but a withdrawn waiter resumes with operation_aborted in the result (an
  // error_code before the values) instead of throwing it.
  template <class Keep, class Ready>
  auto wait_quietly(Mark& mark, const Keep& keep, std::mutex& mu, const Ready& ready) {
    const auto enlist = enlister(mark, mu, ready, [] {});
    const auto withdraw = withdrawer(keep, mu);
    return detail::suspend_quietly<Args...>(enlist, withdraw);
  }
  // As wait(), for an owner that has more to do when a waiter leaves (wake those it held back
  // in a queue, stop the work it waited for): `withdrawn()` runs under `mu` once the waiter is
  // withdrawn, and returns what to run once `mu` is released.
  template <class Keep, class Ready, class Withdrawn>
  auto wait_or_withdraw(Mark& mark, const Keep& keep, std::mutex& mu, const Ready& ready,
                        const Withdrawn& withdrawn) {
    const auto enlist = enlister(mark, mu, ready, [] {});
    const auto withdraw = withdrawer(keep, mu, withdrawn);
    return detail::suspend<Args...>(enlist, withdraw);
  }
  // As wait(), but the caller's cancellation does not withdraw the waiter: it waits for its
  // wake-up (for an outcome the caller must learn however it is stopped).
  template <class Ready>
  auto wait_to_the_end(Mark& mark, std::mutex& mu, const Ready& ready) {
    const auto enlist = enlister(mark, mu, ready, [] {});
    const auto withdraw = [](const detail::WaiterPtr<Args...>&) { return false; };
    return detail::suspend<Args...>(enlist, withdraw);
  }

  // Takes every waiter still waiting.
  Wakeups<Args...> take_all() {
    return take_if([](Mark&) { return true; });
  }

  // Takes every waiter still waiting whose mark satisfies `pred`, in the order they came.
  // `pred(mark)` may take what it needs from the mark of a waiter it answers true for.
  template <class Pred>
  Wakeups<Args...> take_if(const Pred& pred) {
    Wakeups<Args...> out;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (!it->waiter->done && !pred(it->mark)) {
        ++it;
        continue;
      }
      if (!it->waiter->done) {
        it->waiter->done = true;
        out.ws_.push_back(std::move(it->waiter));
      }
      it = waiters_.erase(it);
    }
    return out;
  }

  // Takes the first waiter still waiting, if there is one.
  Wakeup<Args...> take_first() {
    return take_first_if([](Mark&) { return true; });
  }

  // Takes the first waiter still waiting when its mark satisfies `pred`: the head of the queue
  // only, so that no waiter passes one that came before it. As in take_if, `pred(mark)` may
  // take what it needs from the mark when it answers true (the item a sender waits to put in).
  template <class Pred>
  Wakeup<Args...> take_first_if(const Pred& pred) {
    while (!waiters_.empty() && waiters_.front().waiter->done) waiters_.pop_front();
    if (waiters_.empty() || !pred(waiters_.front().mark)) return {};
    auto w = std::move(waiters_.front().waiter);
    waiters_.pop_front();
    w->done = true;
    return Wakeup<Args...>(std::move(w));
  }

  // The waiters enlisted and not yet taken or withdrawn.
  std::size_t size() const { return waiters_.size(); }
  bool empty() const { return waiters_.empty(); }

 private:
  struct Entry {
    detail::WaiterPtr<Args...> waiter;
    [[no_unique_address]] Mark mark;
  };

  template <class Ready, class Then>
  auto enlister(Mark& mark, std::mutex& mu, const Ready& ready, const Then& then) {
    // Runs before the caller resumes: the caller's frame, and its references, are still there.
    return [this, &mark, &mu, ready, then](const detail::WaiterPtr<Args...>& w) {
      Answer answer;
      {
        std::lock_guard lock(mu);
        answer = ready();
        if (!answer) {
          waiters_.push_back(Entry{w, std::move(mark)});
          return;
        }
        w->done = true;
      }
      then();
      std::apply([&](Args&... v) { detail::complete(w, {}, std::move(v)...); }, *answer);
    };
  }

  template <class Keep>
  auto withdrawer(const Keep& keep, std::mutex& mu) {
    return withdrawer(keep, mu, [] { return [] {}; });
  }

  template <class Keep, class Withdrawn>
  auto withdrawer(const Keep& keep, std::mutex& mu, const Withdrawn& withdrawn) {
    return [keep, this, &mu, withdrawn](const detail::WaiterPtr<Args...>& w) {
      std::unique_lock lock(mu);
      if (w->done) return false;
      w->done = true;
      waiters_.remove_if([&w](const Entry& e) { return e.waiter == w; });
      auto after = withdrawn();
      lock.unlock();
      after();
      return true;
    };
  }

  std::list<Entry> waiters_;
};

namespace detail {
// The mark of a waiter that waits for the owner's one state: nothing to tell it by.
struct NoMark {};
}  // namespace detail

// Waiters that all wait for the same state: a wake-up takes all of them, or the first.
template <class... Args>
class WaiterList : public MarkedWaiterList<detail::NoMark, Args...> {
  using Marked = MarkedWaiterList<detail::NoMark, Args...>;
  // What every waiter is marked with (moving it moves nothing).
  static inline detail::NoMark none_;

 public:
  // As MarkedWaiterList::wait and its kin, without a mark.
  template <class Keep, class Ready>
  auto wait(const Keep& keep, std::mutex& mu, const Ready& ready) {
    return Marked::wait(none_, keep, mu, ready);
  }
  template <class Keep, class Ready, class Then>
  auto wait(const Keep& keep, std::mutex& mu, const Ready& ready, const Then& then) {
    return Marked::wait(none_, keep, mu, ready, then);
  }
  template <class Keep, class Ready>
  auto wait_quietly(const Keep& keep, std::mutex& mu, const Ready& ready) {
    return Marked::wait_quietly(none_, keep, mu, ready);
  }
  template <class Keep, class Ready, class Withdrawn>
  auto wait_or_withdraw(const Keep& keep, std::mutex& mu, const Ready& ready,
                        const Withdrawn& withdrawn) {
    return Marked::wait_or_withdraw(none_, keep, mu, ready, withdrawn);
  }
  template <class Ready>
  auto wait_to_the_end(std::mutex& mu, const Ready& ready) {
    return Marked::wait_to_the_end(none_, mu, ready);
  }
};

}  // namespace velto::rt

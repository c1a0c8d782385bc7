#pragma once
// Coroutines waiting for a state that an owner keeps under its own mutex (a stream's headers, a
// held request's release). The list's rules, kept here once: a waiter is checked and enlisted
// under one lock, so a change meanwhile wakes it; it is woken exactly once, by whoever takes it
// first (a wake-up or its own cancellation); and it is woken only after the lock is released.
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "rt/detail/suspend.hpp"

namespace velto::rt {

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
  template <class...>
  friend class WaiterList;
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

 private:
  template <class...>
  friend class WaiterList;
  std::vector<detail::WaiterPtr<Args...>> ws_;
};

// A waiter resumes with Args... (none, a flag, a value). Every method but wait*() runs under the
// owner's mutex; the wait*() take that mutex themselves.
template <class... Args>
class WaiterList {
 public:
  // What a wait answers at once, when the state it waits for is already there: its values.
  using Answer = std::optional<std::tuple<Args...>>;

  // co_await list.wait(keep, mu, ready): `ready()` runs under `mu`; an answer resumes the
  // caller with it at once, nothing enlists it until a wake-up. `keep` (the owner's shared
  // pointer) keeps the owner and this list alive for as long as the caller's cancellation may
  // still withdraw the waiter; a withdrawn waiter throws operation_aborted. `ready` runs before
  // the caller resumes, so it may refer to the caller's frame; pass it as a lambda without
  // destructor (references only): g++ 12 destroys temporaries with destructors inside a
  // co_await expression twice.
  template <class Keep, class Ready>
  auto wait(const Keep& keep, std::mutex& mu, const Ready& ready) {
    return wait(keep, mu, ready, [] {});
  }
  // As above; `then()` runs after `mu` is released when `ready()` answered at once, before the
  // caller resumes (work the answer started that must not run under the lock).
  template <class Keep, class Ready, class Then>
  auto wait(const Keep& keep, std::mutex& mu, const Ready& ready, const Then& then) {
    const auto enlist = enlister(mu, ready, then);
    const auto withdraw = withdrawer(keep, mu);
    return detail::suspend<Args...>(enlist, withdraw);
  }
  // As wait(), but a withdrawn waiter resumes with operation_aborted in the result (an
  // error_code before the values) instead of throwing it.
  template <class Keep, class Ready>
  auto wait_quietly(const Keep& keep, std::mutex& mu, const Ready& ready) {
    const auto enlist = enlister(mu, ready, [] {});
    const auto withdraw = withdrawer(keep, mu);
    return detail::suspend_quietly<Args...>(enlist, withdraw);
  }
  // As wait(), but the caller's cancellation does not withdraw the waiter: it waits for its
  // wake-up (for an outcome the caller must learn however it is stopped).
  template <class Ready>
  auto wait_to_the_end(std::mutex& mu, const Ready& ready) {
    const auto enlist = enlister(mu, ready, [] {});
    const auto withdraw = [](const detail::WaiterPtr<Args...>&) { return false; };
    return detail::suspend<Args...>(enlist, withdraw);
  }

  // Takes every waiter still waiting.
  Wakeups<Args...> take_all() {
    Wakeups<Args...> out;
    for (auto& w : waiters_) {
      if (w->done) continue;
      w->done = true;
      out.ws_.push_back(std::move(w));
    }
    waiters_.clear();
    return out;
  }

  // Takes the first waiter still waiting, if there is one.
  Wakeup<Args...> take_first() {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (!w->done) {
        w->done = true;
        return Wakeup<Args...>(std::move(w));
      }
    }
    return {};
  }

 private:
  template <class Ready, class Then>
  auto enlister(std::mutex& mu, const Ready& ready, const Then& then) {
    // Runs before the caller resumes: the caller's frame, and its references, are still there.
    return [this, &mu, ready, then](const detail::WaiterPtr<Args...>& w) {
      Answer answer;
      {
        std::lock_guard lock(mu);
        answer = ready();
        if (!answer) {
          waiters_.push_back(w);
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
    return [keep, this, &mu](const detail::WaiterPtr<Args...>& w) {
      std::lock_guard lock(mu);
      if (w->done) return false;
      w->done = true;
      waiters_.remove(w);
      return true;
    };
  }

  std::list<detail::WaiterPtr<Args...>> waiters_;
};

}  // namespace velto::rt

/*
 * Keeps a registry of running calls, keyed by a growing counter, in state shared under one mutex
 * with every Entry. enter() adds a call and returns an Entry whose destruction or move-assignment
 * erases it and notifies the condition variable. cancel_and_wait() marks each call cancelled once,
 * runs the cancels unlocked, and sleeps on that condition variable until the map is empty.
 * enter_foreign_call() finds the service of an executor's context.
 */
#include "rt/foreign_calls.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velto::rt {

struct ForeignCalls::State {
  struct Call {
    std::function<void()> cancel;
    bool cancelled = false;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next_key = 0;
  std::map<std::uint64_t, Call> calls;
};

ForeignCalls::Entry& ForeignCalls::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = other.key_;
  }
  return *this;
}

// Moving state_ out first makes a second release, or one on a moved-from entry, do nothing; the
// notify lets a drain recheck whether the map emptied.
void ForeignCalls::Entry::release() {
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mu);
  state->calls.erase(key_);
  state->changed.notify_all();
}

ForeignCalls::ForeignCalls(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}

ForeignCalls::Entry ForeignCalls::enter(std::function<void()> cancel) {
  std::lock_guard lock(state_->mu);
  const auto key = state_->next_key++;
  state_->calls.emplace(key, State::Call{std::move(cancel)});
  state_->changed.notify_all();  // a drain in progress cancels this one too
  return Entry(state_, key);
}

void ForeignCalls::cancel_and_wait() {
  std::unique_lock lock(state_->mu);
  while (!state_->calls.empty()) {
    std::vector<std::function<void()>> cancels;
    for (auto& [key, call] : state_->calls) {
      // Skipping marked calls runs each cancel once per drain; once every remaining call is
      // marked, the loop waits for one to end or a new one to enter.
      if (call.cancelled) continue;
      call.cancelled = true;
      cancels.push_back(call.cancel);
    }
    if (cancels.empty()) {
      state_->changed.wait(lock);
      continue;
    }
    // Unlocked: a cancel may end its call, and so its entry, on this thread.
    lock.unlock();
    for (auto& cancel : cancels) cancel();
    cancels.clear();  // what they hold goes before the lock is taken again
    lock.lock();
  }
}

ForeignCalls::Entry enter_foreign_call(const asio::any_io_executor& ex,
                                       std::function<void()> cancel) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<ForeignCalls>(ctx).enter(std::move(cancel));
}

}  // namespace velto::rt

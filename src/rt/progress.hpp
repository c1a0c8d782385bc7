#pragma once
// A count of steps done that only grows, and waits until it reaches a step: an order between
// tasks that run apart (a step handed to a worker, and a task that must come after it) without
// either of them waiting on the other's executor.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rt/waiter_list.hpp"

namespace velto::rt {

class Progress {
 public:
  Progress();

  // Every step up to `step` is done; a lower one changes nothing. Any thread.
  void reach(std::uint64_t step);
  std::uint64_t reached() const;

  // Waits until `step` is done. Cancellable.
  asio::awaitable<void> wait_for(std::uint64_t step);

 private:
  struct State {
    mutable std::mutex mu;
    std::uint64_t reached = 0;
    MarkedWaiterList<std::uint64_t> waiters;  // marked with the step each waits for
  };
  std::shared_ptr<State> s_;
};

}  // namespace velto::rt

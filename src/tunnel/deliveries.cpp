#include "tunnel/deliveries.hpp"

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "rt/waiter_list.hpp"
#include "util/error.hpp"

namespace velto::tunnel {

struct Deliveries::State {
  struct Record {
    bool held = false;
    bool interrupted = false;
    // Shared with the tasks waiting on it, which may outlive the record.
    std::shared_ptr<rt::WaiterList<>> waiters = std::make_shared<rt::WaiterList<>>();
  };

  std::mutex mu;
  std::unordered_map<std::uint64_t, Record> records;

  // Whether a task asking for `id` must wait; throws when the request is over. Under `mu`.
  bool must_wait(std::uint64_t id) const {
    const auto it = records.find(id);
    if (it == records.end()) return false;
    if (it->second.interrupted) throw Error(interrupted);
    return it->second.held;
  }
};

Deliveries::Deliveries() : s_(std::make_shared<State>()) {}

void Deliveries::hold(std::uint64_t id) {
  std::lock_guard lock(s_->mu);
  s_->records[id].held = true;
}

void Deliveries::release(std::uint64_t id) {
  rt::Wakeups<> wake;
  {
    std::lock_guard lock(s_->mu);
    const auto it = s_->records.find(id);
    if (it == s_->records.end() || it->second.interrupted) return;
    wake = it->second.waiters->take_all();
    s_->records.erase(it);
  }
  wake.wake();
}

void Deliveries::interrupt(std::uint64_t id) {
  rt::Wakeups<> wake;
  {
    std::lock_guard lock(s_->mu);
    auto& record = s_->records[id];
    record.interrupted = true;
    wake = record.waiters->take_all();
  }
  wake.wake();
}

void Deliveries::forget(std::uint64_t id) {
  rt::Wakeups<> wake;
  {
    std::lock_guard lock(s_->mu);
    const auto it = s_->records.find(id);
    if (it == s_->records.end()) return;
    wake = it->second.waiters->take_all();
    s_->records.erase(it);
  }
  wake.wake();
}

boost::asio::awaitable<void> Deliveries::clear(std::uint64_t id) {
  auto s = s_;
  for (;;) {
    std::shared_ptr<rt::WaiterList<>> waiters;
    {
      std::lock_guard lock(s->mu);
      if (!s->must_wait(id)) co_return;
      waiters = s->records.at(id).waiters;
    }
    // Checked again and enlisted under one lock: a release meanwhile wakes this task. A record
    // gone meanwhile (or made again) answers at once, and the loop looks again.
    const auto keep = std::make_pair(s, waiters);
    auto ready = [&]() -> rt::WaiterList<>::Answer {
      const auto it = s->records.find(id);
      if (it != s->records.end() && it->second.waiters == waiters && it->second.held &&
          !it->second.interrupted) {
        return std::nullopt;
      }
      return std::tuple<>();
    };
    co_await waiters->wait(keep, s->mu, ready);
  }
}

}  // namespace velto::tunnel

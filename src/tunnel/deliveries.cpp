#include "tunnel/deliveries.hpp"

#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rt/suspend.hpp"
#include "util/error.hpp"

namespace velto::tunnel {

namespace {
using rt::detail::WaiterPtr;
}  // namespace

struct Deliveries::State {
  struct Record {
    bool held = false;
    bool interrupted = false;
    std::list<WaiterPtr<>> waiters;
  };

  std::mutex mu;
  std::unordered_map<std::uint64_t, Record> records;

  // Takes the record's live waiters, to be completed once the lock is released.
  static std::vector<WaiterPtr<>> take_waiters(Record& r) {
    std::vector<WaiterPtr<>> out;
    for (auto& w : r.waiters) {
      if (w->done) continue;
      w->done = true;
      out.push_back(std::move(w));
    }
    r.waiters.clear();
    return out;
  }

  static void wake(const std::vector<WaiterPtr<>>& waiters) {
    for (const auto& w : waiters) rt::detail::complete(w, {});
  }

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
  std::vector<WaiterPtr<>> wake;
  {
    std::lock_guard lock(s_->mu);
    const auto it = s_->records.find(id);
    if (it == s_->records.end() || it->second.interrupted) return;
    wake = State::take_waiters(it->second);
    s_->records.erase(it);
  }
  State::wake(wake);
}

void Deliveries::interrupt(std::uint64_t id) {
  std::vector<WaiterPtr<>> wake;
  {
    std::lock_guard lock(s_->mu);
    auto& record = s_->records[id];
    record.interrupted = true;
    wake = State::take_waiters(record);
  }
  State::wake(wake);
}

void Deliveries::forget(std::uint64_t id) {
  std::vector<WaiterPtr<>> wake;
  {
    std::lock_guard lock(s_->mu);
    const auto it = s_->records.find(id);
    if (it == s_->records.end()) return;
    wake = State::take_waiters(it->second);
    s_->records.erase(it);
  }
  State::wake(wake);
}

boost::asio::awaitable<void> Deliveries::clear(std::uint64_t id) {
  auto s = s_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (!s->must_wait(id)) co_return;
    }
    // Checked again and enlisted under one lock: a release meanwhile completes this waiter.
    auto enlist = [s, id](const WaiterPtr<>& w) {
      {
        std::lock_guard lock(s->mu);
        const auto it = s->records.find(id);
        if (it != s->records.end() && it->second.held && !it->second.interrupted) {
          it->second.waiters.push_back(w);
          return;
        }
        w->done = true;
      }
      rt::detail::complete(w, {});
    };
    auto withdraw = [s, id](const WaiterPtr<>& w) {
      std::lock_guard lock(s->mu);
      if (w->done) return false;
      w->done = true;
      const auto it = s->records.find(id);
      if (it != s->records.end()) it->second.waiters.remove(w);
      return true;
    };
    co_await rt::detail::suspend<>(enlist, withdraw);
  }
}

}  // namespace velto::tunnel

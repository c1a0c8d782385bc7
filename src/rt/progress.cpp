#include "rt/progress.hpp"

#include <vector>

namespace velto::rt {

Progress::Progress() : s_(std::make_shared<State>()) {}

void Progress::reach(std::uint64_t step) {
  std::vector<detail::WaiterPtr<>> ready;
  {
    std::lock_guard lock(s_->mu);
    if (step <= s_->reached) return;
    s_->reached = step;
    for (auto it = s_->waiters.begin(); it != s_->waiters.end();) {
      if (it->first > step) {
        ++it;
        continue;
      }
      it->second->done = true;
      ready.push_back(std::move(it->second));
      it = s_->waiters.erase(it);
    }
  }
  for (const auto& w : ready) detail::complete(w, {});
}

std::uint64_t Progress::reached() const {
  std::lock_guard lock(s_->mu);
  return s_->reached;
}

asio::awaitable<void> Progress::wait_for(std::uint64_t step) {
  auto s = s_;
  auto enlist = [s, step](const detail::WaiterPtr<>& w) {
    {
      std::lock_guard lock(s->mu);
      if (s->reached < step) {
        s->waiters.emplace_back(step, w);
        return;
      }
      w->done = true;
    }
    detail::complete(w, {});
  };
  auto withdraw = [s](const detail::WaiterPtr<>& w) {
    std::lock_guard lock(s->mu);
    if (w->done) return false;
    w->done = true;
    s->waiters.remove_if([&](const auto& entry) { return entry.second == w; });
    return true;
  };
  co_await detail::suspend<>(enlist, withdraw);
}

}  // namespace velto::rt

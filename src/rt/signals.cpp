#include "rt/signals.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace velto::rt {

namespace asio = boost::asio;

struct ShutdownSignals::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)), set(strand) {}

  asio::strand<Executor> strand;
  asio::signal_set set;  // used on the strand once listening
  mutable std::mutex mu;
  std::size_t received = 0;
  std::list<std::pair<std::size_t, detail::WaiterPtr<>>> waiters;  // (count, waiter)
};

namespace {

// Keeps a wait on the set at all times, so a signal right after another is counted too.
void listen(const std::shared_ptr<ShutdownSignals::State>& s) {
  s->set.async_wait([s](const error_code& ec, int) {
    if (ec) return;  // cancelled: the ShutdownSignals is gone
    std::vector<detail::WaiterPtr<>> wake;
    {
      std::lock_guard lock(s->mu);
      ++s->received;
      for (auto it = s->waiters.begin(); it != s->waiters.end();) {
        if (it->first <= s->received) {
          it->second->done = true;
          wake.push_back(std::move(it->second));
          it = s->waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : wake) detail::complete(w, {});
    listen(s);
  });
}

}  // namespace

ShutdownSignals::ShutdownSignals(Executor executor, std::span<const NamedSignal> required)
    : s_(std::make_shared<State>(std::move(executor))) {
  for (const NamedSignal& signal : required) {
    error_code ec;
    s_->set.add(signal.number, ec);
    if (ec) {
      throw Error(std::string("failed to register ") + signal.name + " handler: " + ec.message());
    }
  }
  error_code ignored;
  s_->set.add(SIGINT, ignored);
  listen(s_);
}

ShutdownSignals::~ShutdownSignals() {
  asio::post(s_->strand, [s = s_] {
    error_code ignored;
    s->set.cancel(ignored);
    s->set.clear(ignored);
  });
}

std::size_t ShutdownSignals::received() const {
  std::lock_guard lock(s_->mu);
  return s_->received;
}

asio::awaitable<void> ShutdownSignals::wait_for(std::size_t count) {
  auto s = s_;
  auto enlist = [&](const detail::WaiterPtr<>& w) {
    {
      std::lock_guard lock(s->mu);
      if (s->received < count) {
        s->waiters.emplace_back(count, w);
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

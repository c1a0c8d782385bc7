#include "rt/signals.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "rt/progress.hpp"
#include "util/error.hpp"

namespace velto::rt {

namespace asio = boost::asio;

struct ShutdownSignals::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)), set(strand) {}

  asio::strand<Executor> strand;
  asio::signal_set set;  // used on the strand once listening
  Progress received;     // counted on the strand
};

namespace {

// Keeps a wait on the set at all times, so a signal right after another is counted too.
void listen(const std::shared_ptr<ShutdownSignals::State>& s) {
  s->set.async_wait([s](const error_code& ec, int) {
    if (ec) return;  // cancelled: the ShutdownSignals is gone
    s->received.reach(s->received.reached() + 1);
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

std::size_t ShutdownSignals::received() const { return s_->received.reached(); }

asio::awaitable<void> ShutdownSignals::wait_for(std::size_t count) {
  auto s = s_;  // the state outlives the wait
  co_await s->received.wait_for(count);
}

}  // namespace velto::rt

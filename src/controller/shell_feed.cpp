#include "controller/shell_feed.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "controller/detail/logger.hpp"
#include "log/logging.hpp"
#include "log/repeat_gate.hpp"

namespace velto::controller {

namespace {}  // namespace

namespace asio = boost::asio;

struct ShellFeed::State {
  State(runner::ShellInputSender sender, rt::Executor ex, std::uint32_t shell_id,
        std::shared_ptr<runner::DirectInput> direct_input, HeldInput held)
      : tx(std::move(sender)),
        strand(asio::make_strand(ex)),
        id(shell_id),
        direct(std::move(direct_input)),
        held_input(std::move(held)) {}

  std::mutex mu;
  std::optional<runner::ShellInputSender> tx;  // the map's sender; gone once closed
  std::deque<runner::ShellInput> overflow;
  std::size_t overflow_bytes = 0;  // terminal input bytes in `overflow` and the forwarder's hands
  bool forwarding = false;
  bool closed = false;

  asio::strand<rt::Executor> strand;
  std::shared_ptr<asio::cancellation_signal> cancel;  // touched on the strand only
  bool forwarder_running = false;                     // touched on the strand only
  const std::uint32_t id;
  const std::shared_ptr<runner::DirectInput> direct;  // may be null
  // A paste into a shell that takes no input drops thousands of pieces: one line for the first,
  // then one every few seconds with how many were dropped since.
  log::RepeatGate dropped_input;

  void log_dropped(std::optional<std::uint64_t> times) const {
    if (times && *times > 0) {
      log::warn(logger(), "shell input queue is full, dropping input",
                {{"id", id}, {"times", *times}});
    }
  }
  HeldInput held_input;  // the session's, shared by its shells
};

namespace {

// Drains the overflow into the shell's channel, waiting for room each time. Ends when the
// overflow is empty, the shell is gone or the feed was closed.
asio::awaitable<void> forward(std::shared_ptr<ShellFeed::State> s, runner::ShellInputSender tx) {
  s->forwarder_running = true;
  std::size_t in_hand = 0;  // bytes of the input last sent, counted until the send returned
  for (;;) {
    std::optional<runner::ShellInput> next;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) {  // the count was cleared with the overflow
        s->forwarding = false;
        break;
      }
      s->overflow_bytes -= in_hand;
      if (s->overflow.empty()) {
        s->forwarding = false;
        break;
      }
      next.emplace(std::move(s->overflow.front()));
      s->overflow.pop_front();
      in_hand = runner::input_bytes(*next);
    }
    try {
      co_await tx.send(std::move(*next));
    } catch (const std::exception&) {
      // The shell ended (or the feed was closed): what is left is for nobody.
      std::lock_guard lock(s->mu);
      s->overflow.clear();
      s->overflow_bytes = 0;
      s->forwarding = false;
      break;
    }
  }
  s->forwarder_running = false;
  // The queue has drained: what a flood dropped since the last line is told now.
  s->log_dropped(s->dropped_input.take_unreported());
}

}  // namespace

HeldInput::HeldInput(std::size_t budget) : held_(budget) {}

std::optional<rt::Admissions::Ticket> HeldInput::admit(std::size_t bytes, std::uint32_t shell_id) {
  return held_.admit(bytes, [&] {
    log::warn(logger(), "the session's shells hold all the input they may, dropping input",
              {{"id", shell_id}, {"limit", held_.budget()}});
  });
}

ShellFeed::ShellFeed(runner::ShellInputSender tx, rt::Executor ex, std::uint32_t shell_id,
                     std::shared_ptr<runner::DirectInput> direct, HeldInput held_input)
    : s_(std::make_shared<State>(std::move(tx), std::move(ex), shell_id, std::move(direct),
                                 std::move(held_input))) {}

ShellFeed& ShellFeed::operator=(ShellFeed&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

ShellFeed::~ShellFeed() { close(); }

void ShellFeed::close() {
  if (!s_) return;
  s_->log_dropped(s_->dropped_input.take_unreported());
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->overflow.clear();
    s_->overflow_bytes = 0;
    s_->tx.reset();
  }
  // A forwarder waiting for room holds a sender of its own: stop it so the channel ends now.
  asio::post(s_->strand, [s = s_] {
    if (s->forwarder_running) s->cancel->emit(asio::cancellation_type::terminal);
  });
  s_.reset();
}

void ShellFeed::push(runner::ShellInput input) {
  if (runner::input_bytes(input) > shell_overflow_byte_limit) {
    s_->log_dropped(s_->dropped_input.occurred());
    return;
  }
  if (s_->direct) {
    if (auto* data = std::get_if<runner::ShellData>(&input)) {
      std::span<const std::uint8_t> rest(data->bytes);
      if (s_->direct->write(rest)) return;
      data->bytes.erase(data->bytes.begin(), data->bytes.end() - rest.size());
    } else {
      s_->direct->enqueue();
    }
  }
  // Input that never reaches the shell task is finished here.
  const auto dropped = [this] {
    if (s_->direct) s_->direct->done();
  };
  // What waits for the shell counts against the session's budget until the terminal took it.
  if (auto* data = std::get_if<runner::ShellData>(&input); data && !data->bytes.empty()) {
    data->held = s_->held_input.admit(data->bytes.size(), s_->id);
    if (!data->held) return dropped();
  }
  bool start = false;
  std::optional<runner::ShellInputSender> forwarder_tx;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return dropped();
    if (!s_->forwarding) {
      // try_send moves the input only when it went in.
      switch (s_->tx->try_send(std::move(input))) {
        case rt::TrySend::ok:
          return;
        case rt::TrySend::closed:
          return dropped();
        case rt::TrySend::full:
          break;
      }
    }
    const std::size_t bytes = runner::input_bytes(input);
    if (s_->overflow.size() >= shell_overflow_limit ||
        s_->overflow_bytes + bytes > shell_overflow_byte_limit) {
      s_->log_dropped(s_->dropped_input.occurred());
      return dropped();
    }
    s_->overflow.push_back(std::move(input));
    s_->overflow_bytes += bytes;
    if (!s_->forwarding) {
      s_->forwarding = true;
      start = true;
      forwarder_tx.emplace(*s_->tx);
    }
  }
  if (start) {
    // Started from the strand, where everything that touches the cancellation slot runs.
    asio::post(s_->strand, [s = s_, tx = std::move(*forwarder_tx)]() mutable {
      s->cancel = rt::spawn_stoppable(s->strand, forward(s, std::move(tx)));
    });
  }
}

ShellFeeds::ShellFeeds() : m_(std::make_shared<Map>()) {}

void ShellFeeds::insert_or_assign(std::uint32_t id, ShellFeed feed) {
  std::lock_guard lock(m_->mu);
  m_->feeds.insert_or_assign(id, std::move(feed));
}

void ShellFeeds::erase(std::uint32_t id) {
  std::lock_guard lock(m_->mu);
  m_->feeds.erase(id);
}

bool ShellFeeds::contains(std::uint32_t id) const {
  std::lock_guard lock(m_->mu);
  return m_->feeds.contains(id);
}

bool ShellFeeds::push(std::uint32_t id, runner::ShellInput input) {
  // Under the map's lock: a feed erased meanwhile is not pushed into after its close.
  std::lock_guard lock(m_->mu);
  const auto feed = m_->feeds.find(id);
  if (feed == m_->feeds.end()) return false;
  feed->second.push(std::move(input));
  return true;
}

}  // namespace velto::controller

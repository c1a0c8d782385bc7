#pragma once
// A bounded multi-producer, single-consumer channel for coroutines.
//
// Senders are counted: the channel closes for the receiver when the last Sender is gone, and
// the receiver still drains what is buffered before it sees the end. A send waits for room
// (waiting senders are served in FIFO order) and fails once the receiver is gone or closed.
// wait_ready() and wait_senders_gone_quietly() consume nothing, so they are the receive-side
// waits that may lose a race against a timer; recv() takes an item and must not be raced.
//
// Besides its count, a channel can bound what its buffered items weigh (the bytes they carry):
// a queue of big items then holds only as many as keep its consumer busy.
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/detail/suspend.hpp"
#include "util/error.hpp"

namespace velto::rt {

// A send on a channel whose receiver is gone.
class ChannelClosed : public Error {
 public:
  ChannelClosed() : Error("channel closed") {}
};

enum class TrySend { ok, full, closed };
enum class TryRecvStatus { ok, empty, closed };

// The weight bound of a channel: buffered items weigh at most `limit` together, by `weigh`;
// an item always enters an empty channel, however heavy. A limit of 0 bounds nothing.
template <class T>
struct WeightBound {
  std::size_t limit = 0;
  std::size_t (*weigh)(const T&) = nullptr;
};

template <class T>
struct TryRecv {
  TryRecvStatus status;
  std::optional<T> value;  // set when status is ok
};

// A weight that only an empty channel has room for: wait_room(whole_channel) waits until
// everything buffered was taken.
inline constexpr std::size_t whole_channel = static_cast<std::size_t>(-1);

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, WeightBound<T> bound) : capacity(cap), weight_bound(bound) {}

  std::mutex mu;
  const std::size_t capacity;
  const WeightBound<T> weight_bound;
  std::deque<T> buffer;
  std::size_t weight = 0;  // of the buffered items
  std::size_t senders = 1;
  bool receiver_closed = false;
  std::list<std::pair<WaiterPtr<bool>, T>> send_waiters;  // bool: delivered (false: closed)
  // Waits for room for an item of some weight; bool: room (false: closed).
  std::list<std::pair<WaiterPtr<bool>, std::size_t>> room_waiters;
  std::list<WaiterPtr<std::optional<T>>> recv_waiters;
  std::list<WaiterPtr<bool>> ready_waiters;
  std::list<WaiterPtr<>> gone_waiters;  // wait for the last sender to go

  // Results to hand out once the lock is released.
  struct Wakeups {
    std::vector<WaiterPtr<bool>> senders_ok, senders_closed, ready_true, ready_false;
    WaiterPtr<std::optional<T>> receiver;
    std::optional<T> receiver_value;
    std::vector<WaiterPtr<std::optional<T>>> receivers_end;
    std::vector<WaiterPtr<>> senders_gone;

    void run() {
      for (auto& w : senders_ok) complete(w, {}, true);
      for (auto& w : senders_closed) complete(w, {}, false);
      for (auto& w : ready_true) complete(w, {}, true);
      for (auto& w : ready_false) complete(w, {}, false);
      if (receiver) complete(receiver, {}, std::move(receiver_value));
      for (auto& w : receivers_end) complete(w, {}, std::optional<T>());
      for (auto& w : senders_gone) complete(w, {});
    }
  };

  bool ended() const { return buffer.empty() && (senders == 0 || receiver_closed); }
  std::size_t weigh(const T& value) const {
    return weight_bound.limit == 0 ? 0 : weight_bound.weigh(value);
  }
  bool fits_weight(std::size_t w) const {
    if (w == whole_channel) return buffer.empty();
    if (buffer.size() >= capacity) return false;
    return weight_bound.limit == 0 || buffer.empty() || weight + w <= weight_bound.limit;
  }
  bool fits(const T& value) const { return fits_weight(weigh(value)); }
  bool has_room(const T& value) const { return send_waiters.empty() && fits(value); }

  void push(T value) {
    weight += weigh(value);
    buffer.push_back(std::move(value));
  }

  // Puts a value in (room is checked by the caller): to a waiting receiver, else the buffer.
  void deliver(T value, Wakeups& wake) {
    while (!recv_waiters.empty()) {
      auto w = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      if (w->done) continue;
      w->done = true;
      wake.receiver = std::move(w);
      wake.receiver_value.emplace(std::move(value));
      return;
    }
    push(std::move(value));
    wake_ready(true, wake);
  }

  void wake_ready(bool value, Wakeups& wake) {
    for (auto& w : ready_waiters) {
      if (w->done) continue;
      w->done = true;
      (value ? wake.ready_true : wake.ready_false).push_back(std::move(w));
    }
    ready_waiters.clear();
  }

  // Takes the front item and lets the waiting senders in behind it, in order, while they fit.
  T take_front(Wakeups& wake) {
    T value = std::move(buffer.front());
    buffer.pop_front();
    weight -= weigh(value);
    while (!send_waiters.empty() && fits(send_waiters.front().second)) {
      auto [w, v] = std::move(send_waiters.front());
      send_waiters.pop_front();
      push(std::move(v));
      w->done = true;
      wake.senders_ok.push_back(std::move(w));
    }
    if (send_waiters.empty()) {
      for (auto it = room_waiters.begin(); it != room_waiters.end();) {
        if (!it->first->done && !fits_weight(it->second)) {
          ++it;
          continue;
        }
        if (!it->first->done) {
          it->first->done = true;
          wake.senders_ok.push_back(std::move(it->first));
        }
        it = room_waiters.erase(it);
      }
    }
    return value;
  }

  // The receiver reached its end (no sender left, or itself closed): wake its waits.
  void wake_end(Wakeups& wake) {
    for (auto& w : recv_waiters) {
      if (w->done) continue;
      w->done = true;
      wake.receivers_end.push_back(std::move(w));
    }
    recv_waiters.clear();
    wake_ready(false, wake);
  }

  // The last sender went: wake the waits for that, whatever is still buffered.
  void wake_senders_gone(Wakeups& wake) {
    for (auto& w : gone_waiters) {
      if (w->done) continue;
      w->done = true;
      wake.senders_gone.push_back(std::move(w));
    }
    gone_waiters.clear();
  }

  void close_receiver(Wakeups& wake) {
    receiver_closed = true;
    for (auto& [w, v] : send_waiters) {
      w->done = true;
      wake.senders_closed.push_back(std::move(w));
    }
    send_waiters.clear();
    for (auto& [w, weight] : room_waiters) {
      if (w->done) continue;
      w->done = true;
      wake.senders_closed.push_back(std::move(w));
    }
    room_waiters.clear();
    if (ended()) wake_end(wake);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now; the last one closes the channel for the receiver.
  void reset() {
    if (!s_) return;
    typename detail::ChannelState<T>::Wakeups wake;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) {
        s_->wake_senders_gone(wake);
        if (s_->ended()) s_->wake_end(wake);
      }
    }
    s_.reset();
    wake.run();
  }

  // Waits for room, then puts the value in. Throws ChannelClosed when the receiver is gone or
  // closed (also while waiting); a cancelled wait drops the value, which never entered.
  asio::awaitable<void> send(T value) {
    auto s = s_;
    const bool sent = put_now(value);
    if (sent) co_return;
    auto enlist = [&](const detail::WaiterPtr<bool>& w) {
      typename detail::ChannelState<T>::Wakeups wake;
      {
        std::lock_guard lock(s->mu);
        if (s->receiver_closed) {
          w->done = true;
          wake.senders_closed.push_back(w);
        } else if (s->has_room(value)) {
          s->deliver(std::move(value), wake);
          w->done = true;
          wake.senders_ok.push_back(w);
        } else {
          s->send_waiters.emplace_back(w, std::move(value));
        }
      }
      wake.run();
    };
    auto withdraw = [s](const detail::WaiterPtr<bool>& w) {
      std::lock_guard lock(s->mu);
      if (w->done) return false;
      w->done = true;
      s->send_waiters.remove_if([&](const auto& e) { return e.first == w; });
      return true;
    };
    const bool delivered = co_await detail::suspend<bool>(enlist, withdraw);
    if (!delivered) throw ChannelClosed();
  }

  // Puts the value in without waiting. `value` is moved from only when the answer is ok.
  TrySend try_send(T&& value) {
    typename detail::ChannelState<T>::Wakeups wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_closed) return TrySend::closed;
      if (!s_->has_room(value)) return TrySend::full;
      s_->deliver(std::move(value), wake);
    }
    wake.run();
    return TrySend::ok;
  }
  TrySend try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Waits until an item weighing `weight` would go in at once, taking no place: true then (a
  // try_send right after may still find it taken by another sender), false once the receiver
  // is gone or closed. Safe to cancel and to race.
  asio::awaitable<bool> wait_room(std::size_t weight) {
    const auto room = co_await wait_room_quietly(weight);
    if (!room) throw boost::system::system_error(asio::error::operation_aborted);
    co_return *room;
  }

  // As wait_room(), but a cancelled wait ends with nothing instead of throwing: for races
  // whose losers are cancelled every time.
  asio::awaitable<std::optional<bool>> wait_room_quietly(std::size_t weight) {
    auto s = s_;
    auto enlist = [s, weight](const detail::WaiterPtr<bool>& w) {
      bool answer = false;
      {
        std::lock_guard lock(s->mu);
        if (!s->receiver_closed) {
          if (!s->send_waiters.empty() || !s->fits_weight(weight)) {
            s->room_waiters.emplace_back(w, weight);
            return;
          }
          answer = true;
        }
        w->done = true;
      }
      detail::complete(w, {}, answer);
    };
    auto withdraw = [s](const detail::WaiterPtr<bool>& w) {
      std::lock_guard lock(s->mu);
      if (w->done) return false;
      w->done = true;
      s->room_waiters.remove_if([&](const auto& e) { return e.first == w; });
      return true;
    };
    const auto [error, room] = co_await detail::suspend_quietly<bool>(enlist, withdraw);
    if (error) co_return std::nullopt;
    co_return room;
  }

  // Whether an item weighing `weight` would go in at once now.
  bool room_now(std::size_t weight) const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver_closed && s_->send_waiters.empty() && s_->fits_weight(weight);
  }

  // The receiver is gone or closed: every send fails from now on.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->receiver_closed;
  }

 private:
  // The fast path of send: true when the value went in; throws when the receiver is gone.
  bool put_now(T& value) {
    switch (try_send(std::move(value))) {
      case TrySend::ok:
        return true;
      case TrySend::closed:
        throw ChannelClosed();
      case TrySend::full:
        break;
    }
    return false;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    auto now = try_recv();
    if (now.status != TryRecvStatus::empty) co_return std::move(now.value);
    // Awaited into a local first: g++ 12 destroys the frame's locals twice on
    // `co_return co_await`.
    auto enlist = [s](const detail::WaiterPtr<std::optional<T>>& w) {
      typename detail::ChannelState<T>::Wakeups wake;
      {
        std::lock_guard lock(s->mu);
        if (!s->buffer.empty() || s->ended()) {
          w->done = true;
          wake.receiver = w;
          if (!s->buffer.empty()) wake.receiver_value.emplace(s->take_front(wake));
        } else {
          s->recv_waiters.push_back(w);
        }
      }
      wake.run();
    };
    auto withdraw = [s](const detail::WaiterPtr<std::optional<T>>& w) {
      std::lock_guard lock(s->mu);
      if (w->done) return false;
      w->done = true;
      s->recv_waiters.remove(w);
      return true;
    };
    auto got = co_await detail::suspend<std::optional<T>>(enlist, withdraw);
    co_return got;
  }

  TryRecv<T> try_recv() {
    typename detail::ChannelState<T>::Wakeups wake;
    TryRecv<T> out{TryRecvStatus::empty, std::nullopt};
    {
      std::lock_guard lock(s_->mu);
      if (!s_->buffer.empty()) {
        out = {TryRecvStatus::ok, s_->take_front(wake)};
      } else if (s_->ended()) {
        out.status = TryRecvStatus::closed;
      }
    }
    wake.run();
    return out;
  }

  // Waits until recv() would answer at once, taking nothing: true when an item is waiting,
  // false when the channel is closed and drained. Safe to cancel and to race.
  asio::awaitable<bool> wait_ready() {
    const auto ready = co_await wait_ready_quietly();
    if (!ready) throw boost::system::system_error(asio::error::operation_aborted);
    co_return *ready;
  }

  // As wait_ready(), but a cancelled wait ends with nothing instead of throwing: for races
  // whose losers are cancelled every time.
  asio::awaitable<std::optional<bool>> wait_ready_quietly() {
    auto s = s_;
    const auto now = ready_now();
    if (now) co_return *now;
    auto enlist = [s](const detail::WaiterPtr<bool>& w) {
      bool answer = false;
      {
        std::lock_guard lock(s->mu);
        if (s->buffer.empty() && !s->ended()) {
          s->ready_waiters.push_back(w);
          return;
        }
        w->done = true;
        answer = !s->buffer.empty();
      }
      detail::complete(w, {}, answer);
    };
    auto withdraw = [s](const detail::WaiterPtr<bool>& w) {
      std::lock_guard lock(s->mu);
      if (w->done) return false;
      w->done = true;
      s->ready_waiters.remove(w);
      return true;
    };
    const auto [error, ready] = co_await detail::suspend_quietly<bool>(enlist, withdraw);
    if (error) co_return std::nullopt;
    co_return ready;
  }

  // The same answer as wait_ready() without waiting; nothing while neither holds yet.
  std::optional<bool> ready_now() {
    std::lock_guard lock(s_->mu);
    if (!s_->buffer.empty()) return true;
    if (s_->ended()) return false;
    return std::nullopt;
  }

  // Every sender is gone: nothing more arrives, though items may still be buffered.
  bool senders_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

  // Waits until every sender is gone, whatever is still buffered, taking nothing: for a
  // receiver that leaves items waiting (it has no room for them now) yet must notice the end,
  // which wait_ready() would not wait for while an item is there. A cancelled wait ends quietly,
  // as in wait_ready_quietly(). Safe to race.
  asio::awaitable<void> wait_senders_gone_quietly() {
    auto s = s_;
    if (senders_gone()) co_return;
    auto enlist = [s](const detail::WaiterPtr<>& w) {
      {
        std::lock_guard lock(s->mu);
        if (s->senders != 0) {
          s->gone_waiters.push_back(w);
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
      s->gone_waiters.remove(w);
      return true;
    };
    co_await detail::suspend_quietly<>(enlist, withdraw);
  }

  // Refuses further sends (waiting senders fail); what is buffered can still be received.
  void close() {
    typename detail::ChannelState<T>::Wakeups wake;
    {
      std::lock_guard lock(s_->mu);
      s_->close_receiver(wake);
    }
    wake.run();
  }

 private:
  void drop() {
    if (!s_) return;
    std::deque<T> dropped;
    typename detail::ChannelState<T>::Wakeups wake;
    {
      std::lock_guard lock(s_->mu);
      dropped.swap(s_->buffer);
      s_->weight = 0;
      s_->close_receiver(wake);
    }
    s_.reset();
    wake.run();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Both ends of a new channel; unpack with `auto [tx, rx] = make_channel<T>(16);`.
template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;
};

template <class T>
Channel<T> make_channel(std::size_t capacity, WeightBound<T> bound = {}) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity < 1 ? 1 : capacity, bound);
  return Channel<T>{Sender<T>(s), Receiver<T>(std::move(s))};
}

}  // namespace velto::rt

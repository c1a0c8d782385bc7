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
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "rt/waiter_list.hpp"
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
  // Marked with the item each would put in; bool: delivered (false: closed).
  MarkedWaiterList<T, bool> send_waiters;
  // Waits for room for an item of some weight, marked with it; bool: room (false: closed).
  MarkedWaiterList<std::size_t, bool> room_waiters;
  WaiterList<std::optional<T>> recv_waiters;
  WaiterList<bool> ready_waiters;
  WaiterList<> gone_waiters;  // wait for the last sender to go

  // Results to hand out once the lock is released.
  struct Wakeups {
    rt::Wakeups<bool> senders_ok, senders_closed, ready_true, ready_false;
    Wakeup<std::optional<T>> receiver;
    std::optional<T> receiver_value;
    rt::Wakeups<std::optional<T>> receivers_end;
    rt::Wakeups<> senders_gone;

    void run() {
      senders_ok.wake(true);
      senders_closed.wake(false);
      ready_true.wake(true);
      ready_false.wake(false);
      receiver.wake(std::move(receiver_value));
      receivers_end.wake_each([] { return std::tuple<std::optional<T>>(); });
      senders_gone.wake();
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
    if (auto receiver = recv_waiters.take_first()) {
      wake.receiver = std::move(receiver);
      wake.receiver_value.emplace(std::move(value));
      return;
    }
    push(std::move(value));
    wake_ready(true, wake);
  }

  void wake_ready(bool value, Wakeups& wake) {
    (value ? wake.ready_true : wake.ready_false).add(ready_waiters.take_all());
  }

  // Takes the front item and lets the waiting senders in behind it, in order, while they fit.
  T take_front(Wakeups& wake) {
    T value = std::move(buffer.front());
    buffer.pop_front();
    weight -= weigh(value);
    const auto put_in = [this](T& v) {
      if (!fits(v)) return false;
      push(std::move(v));
      return true;
    };
    while (auto sender = send_waiters.take_first_if(put_in)) wake.senders_ok.add(std::move(sender));
    if (send_waiters.empty()) {
      wake.senders_ok.add(room_waiters.take_if([this](std::size_t w) { return fits_weight(w); }));
    }
    return value;
  }

  // The receiver reached its end (no sender left, or itself closed): wake its waits.
  void wake_end(Wakeups& wake) {
    wake.receivers_end.add(recv_waiters.take_all());
    wake_ready(false, wake);
  }

  // The last sender went: wake the waits for that, whatever is still buffered.
  void wake_senders_gone(Wakeups& wake) { wake.senders_gone.add(gone_waiters.take_all()); }

  void close_receiver(Wakeups& wake) {
    receiver_closed = true;
    wake.senders_closed.add(send_waiters.take_all());
    wake.senders_closed.add(room_waiters.take_all());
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
    typename detail::ChannelState<T>::Wakeups wake;
    const auto ready = [&s, &value, &wake]() -> typename MarkedWaiterList<T, bool>::Answer {
      if (s->receiver_closed) return std::tuple<bool>(false);
      if (!s->has_room(value)) return std::nullopt;
      s->deliver(std::move(value), wake);
      return std::tuple<bool>(true);
    };
    const auto then = [&wake] { wake.run(); };
    const bool delivered = co_await s->send_waiters.wait(value, s, s->mu, ready, then);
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
    const auto ready = [&s, &weight]() -> typename MarkedWaiterList<std::size_t, bool>::Answer {
      if (s->receiver_closed) return std::tuple<bool>(false);
      if (!s->send_waiters.empty() || !s->fits_weight(weight)) return std::nullopt;
      return std::tuple<bool>(true);
    };
    const auto [error, room] = co_await s->room_waiters.wait_quietly(weight, s, s->mu, ready);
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
    typename detail::ChannelState<T>::Wakeups wake;
    const auto ready = [&s, &wake]() -> typename WaiterList<std::optional<T>>::Answer {
      using Got = std::tuple<std::optional<T>>;
      if (!s->buffer.empty()) return Got(s->take_front(wake));
      if (s->ended()) return Got(std::nullopt);
      return std::nullopt;
    };
    const auto then = [&wake] { wake.run(); };
    auto got = co_await s->recv_waiters.wait(s, s->mu, ready, then);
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
    const auto now_or_never = [&s]() -> typename WaiterList<bool>::Answer {
      if (s->buffer.empty() && !s->ended()) return std::nullopt;
      return std::tuple<bool>(!s->buffer.empty());
    };
    const auto [error, ready] = co_await s->ready_waiters.wait_quietly(s, s->mu, now_or_never);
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
    const auto gone = [&s]() -> typename WaiterList<>::Answer {
      if (s->senders != 0) return std::nullopt;
      return std::tuple<>();
    };
    co_await s->gone_waiters.wait_quietly(s, s->mu, gone);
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

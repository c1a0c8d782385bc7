#pragma once
// Admission against a fixed budget, for work that must not pile up: each piece of work asks
// for its weight (1 for a request, or the bytes it will hold) and is refused at once when that
// would take what is held past the budget. A flood is then answered with refusals instead of
// being kept waiting in memory. Work that may wait for room does so in a bounded queue, served
// strictly in arrival order, for a bounded time. Thread-safe; a ticket may outlive its
// Admissions.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "rt/waiter_list.hpp"

namespace velto::rt {

// Where work that does not fit yet may wait (Admissions::admit): at most `capacity` pieces at
// once, each for at most `patience`.
struct AdmissionQueue {
  std::size_t capacity = 0;
  std::chrono::milliseconds patience{0};
};

class Admissions {
  struct State;

 public:
  // The weight of one admitted piece of work, held until the ticket is destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();
    // Changes the weight held to `weight`: always when it shrinks, only when the rest fits in
    // the budget when it grows (false, and the ticket as it was, when it does not).
    bool resize(std::size_t weight);
    // Leaves the weight held after the ticket is gone, for whoever learns that the work is over
    // to give back with Admissions::give_back. Returns the weight.
    std::size_t keep();
    std::size_t weight() const { return s_ ? weight_ : 0; }

   private:
    friend class Admissions;
    Ticket(std::shared_ptr<State> s, std::size_t weight) : s_(std::move(s)), weight_(weight) {}
    std::shared_ptr<State> s_;
    std::size_t weight_;
  };

  using Queue = AdmissionQueue;

  // Why admit gave no ticket: the weight exceeds the whole budget, the queue was full, or no
  // room came within the queue's patience.
  enum class Refused { too_heavy, queue_full, timed_out };

  explicit Admissions(std::size_t budget, Queue queue = {});

  // A ticket for `weight` when it fits in the budget beside everything held, else nothing.
  // It does not queue, and does not wait for those who do.
  std::optional<Ticket> try_admit(std::size_t weight);
  // A ticket for `weight` once it fits, behind every earlier waiter: a light piece never
  // passes a heavy one that waits before it. Refused at once when it exceeds the budget or
  // the queue is full, and when the queue's patience runs out. Cancellable.
  boost::asio::awaitable<std::variant<Ticket, Refused>> admit(std::size_t weight);
  std::size_t held() const;
  std::size_t budget() const;
  const Queue& queue() const;
  // The pieces waiting in admit.
  std::size_t waiting() const;
  // Gives back `weight` that a ticket kept (Ticket::keep).
  void give_back(std::size_t weight);

 private:
  // Marked with the weight each waits to hold.
  using Waiters = MarkedWaiterList<std::size_t, std::optional<Ticket>>;
  using Granted = std::vector<std::pair<Wakeup<std::optional<Ticket>>, Ticket>>;
  struct State {
    State(std::size_t b, Queue q) : budget(b), queue(q) {}
    const std::size_t budget;
    const Queue queue;
    std::atomic<std::size_t> held{0};
    // Set before a waiter looks at `held`, read after `held` drops: one of the two sees the
    // other, so a piece never waits for room that was given back as it enlisted.
    std::atomic<std::size_t> queued{0};
    std::mutex mu;
    Waiters waiters;  // guarded by mu, in arrival order
  };
  // Adds `weight` to what is held when it fits.
  static bool take(State& s, std::size_t weight);
  // Something was given back: hands tickets to the waiters at the head of the queue that fit.
  static void serve(const std::shared_ptr<State>& s);
  // The waiters at the head that fit, taken out of the queue with their tickets; under s.mu.
  static Granted grant_locked(const std::shared_ptr<State>& s);
  // Wakes the waiters granted, once s.mu is released.
  static void hand_out(Granted& granted);
  static boost::asio::awaitable<std::optional<Ticket>> wait_in_queue(std::shared_ptr<State> s,
                                                                     std::size_t weight,
                                                                     bool& full);
  std::shared_ptr<State> s_;
};

}  // namespace velto::rt

#pragma once
// Admission against a fixed budget, for work that must not pile up: each piece of work asks
// for its weight (1 for a request, or the bytes it will hold) and is refused at once when that
// would take what is held past the budget. A flood is then answered with refusals instead of
// being kept waiting in memory. Thread-safe; a ticket may outlive its Admissions.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace velto::rt {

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

  explicit Admissions(std::size_t budget);

  // A ticket for `weight` when it fits in the budget beside everything held, else nothing.
  std::optional<Ticket> try_admit(std::size_t weight);
  std::size_t held() const;
  std::size_t budget() const;
  // Gives back `weight` that a ticket kept (Ticket::keep).
  void give_back(std::size_t weight);

 private:
  struct State {
    explicit State(std::size_t b) : budget(b) {}
    const std::size_t budget;
    std::atomic<std::size_t> held{0};
  };
  std::shared_ptr<State> s_;
};

}  // namespace velto::rt

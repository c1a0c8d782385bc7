#pragma once
// An asynchronous counting semaphore that serves waiters strictly in arrival order.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/waiter_list.hpp"

namespace velto::rt {

class Semaphore {
  struct State;

 public:
  // One held permit; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : s_(std::move(other.s_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit behind every earlier waiter. Cancellable; a cancelled wait holds nothing.
  asio::awaitable<Permit> acquire();
  // A permit now, or nothing (also when others are already waiting).
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::size_t permits;
    WaiterList<> waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace velto::rt

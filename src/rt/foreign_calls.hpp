#pragma once
// Calls that gRPC's threads drive into the runtime, and how the runtime ends them before it goes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace velto::rt {

namespace asio = boost::asio;

// Calls driven from threads the runtime does not own (gRPC's reactions) that post into its
// context and may drop the last reference to objects bound to it (a strand). The runtime
// cancels the ones still running when it is destroyed and waits for them to end while its
// workers still run (ending one may need them), so that none reaches a context that is gone.
class ForeignCalls : public asio::execution_context::service {
  struct State;

 public:
  using key_type = ForeignCalls;
  static inline asio::execution_context::id id;

  // Held by one call until it can no longer reach the runtime; dropping it ends the entry.
  class Entry {
   public:
    Entry() = default;
    Entry(std::shared_ptr<State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { release(); }

   private:
    void release();
    std::shared_ptr<State> state_;  // shared: an entry may outlive a context that was not drained
    std::uint64_t key_ = 0;
  };

  explicit ForeignCalls(asio::execution_context& ctx);

  // Registers a running call; `cancel` asks it to end (from any thread, more than once, also
  // after it ended) and must not block on it.
  Entry enter(std::function<void()> cancel);
  // Cancels every call entered, also those entered meanwhile, and waits until all have ended.
  // They end promptly once cancelled: nothing in between waits on a peer.
  void cancel_and_wait();

 private:
  void shutdown() override {}
  std::shared_ptr<State> state_;
};

// Registers a call with the runtime that runs `ex` (see ForeignCalls).
ForeignCalls::Entry enter_foreign_call(const asio::any_io_executor& ex,
                                       std::function<void()> cancel);

}  // namespace velto::rt

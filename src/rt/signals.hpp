#pragma once
// The signals that end a session: SIGTERM, SIGHUP and the interrupt. A ShutdownSignals catches
// them for as long as it lives, from the moment it is made, so that none of them ends the
// process on its own; the main flow makes one before anything else of a session happens and
// keeps it until the session is closed.
#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <cstddef>
#include <memory>
#include <span>

#include "rt/runtime.hpp"

namespace velto::rt {

struct NamedSignal {
  int number;
  const char* name;
};

// Without a handler for these the process has no orderly way to end a session.
inline constexpr NamedSignal required_shutdown_signals[] = {{SIGTERM, "SIGTERM"},
                                                            {SIGHUP, "SIGHUP"}};

class ShutdownSignals {
 public:
  // Catches `required` and the interrupt from now on. Throws Error "failed to register
  // <name> handler: <cause>" when one of `required` cannot be caught; the interrupt is left
  // to its default when it cannot.
  explicit ShutdownSignals(Executor executor,
                           std::span<const NamedSignal> required = required_shutdown_signals);
  // The signals return to their default.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // How many have arrived so far. Any thread.
  std::size_t received() const;
  // Waits until at least `count` have arrived since this object was made. Takes nothing, so
  // it is safe to race and to cancel.
  boost::asio::awaitable<void> wait_for(std::size_t count);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velto::rt

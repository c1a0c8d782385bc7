#pragma once
// Where the session's stream loop tells the task of a tunnelled request to wait or to stop.
//
// A request's answers (head, body chunks, closing chunk) carry no offsets: the viewer's body is
// whole only if the server reads them all, in order. One stream keeps their order, but while a
// renewed stream that carried some of them is still being read, what follows must wait for it;
// and once a stream that carried some ended without the server's OK, what it had on its way may
// be lost and the request cannot end well. The stream loop decides (controller/tunnel_routes);
// the task asks here before it queues each answer, so that it neither piles answers up behind a
// wait nor reads on for a request that is over. Thread-safe; copies share one record.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace velto::tunnel {

// The text of the TunnelError a request gets when a stream that carried its answers failed.
inline constexpr char interrupted[] = "stream interrupted";

class Deliveries {
 public:
  Deliveries();

  // The task of request `id` waits before its next answer, until release() or interrupt().
  void hold(std::uint64_t id);
  void release(std::uint64_t id);
  // The request is over: its task's next clear() throws, and so does every later one.
  void interrupt(std::uint64_t id);
  // The request's last answer has gone: its record goes, and a task still waiting goes on.
  void forget(std::uint64_t id);

  // Returns at once unless request `id` is held (it then waits for release) or interrupted (it
  // then throws Error "stream interrupted"). Cancellable.
  boost::asio::awaitable<void> clear(std::uint64_t id);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velto::tunnel

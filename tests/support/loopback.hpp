#pragma once
// The tests' local TCP servers on 127.0.0.1: a listening socket at a port the system picks, and
// the accept loop that serves each connection on a thread of its own. The servers differ only in
// what they do with a connection; how they start, stop and never leave a thread behind is here.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::testing {

struct LoopbackListener {
  int fd = -1;  // owned by the caller
  int port = 0;
};

// Throws std::runtime_error naming `what` when the socket cannot be made.
LoopbackListener listen_on_loopback(const char* what, int backlog = 64);

// A port of 127.0.0.1 that refuses every connection while this lives: bound and never listened
// on, so that no server (of this test, another test or another process) takes it meanwhile, as
// one could take the port of a server that has gone.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends all of `data` on the socket `fd`; false once the peer is gone (never raises SIGPIPE).
bool send_all(int fd, std::string_view data);

// Listens at once and serves every connection by calling `serve(fd)` on a thread of its own;
// the connection is closed when `serve` returns. The destructor shuts every open connection
// down (so a `serve` blocked on its socket returns), wakes every wait_for_stop, and joins every
// thread: an owner declares it after all that its `serve` uses, so it goes first.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd)>;
  // Called on the accepting thread for each connection, in the order they are accepted, with
  // the peer's port; before the connection is served.
  using Accepted = std::function<void(int peer_port)>;

  // Throws std::runtime_error naming `what` when the socket cannot be made.
  LoopbackServer(const char* what, Serve serve, int backlog = 64, Accepted accepted = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

  // Shuts `fd`, a socket a `serve` opened besides its connection, down with the connections
  // (at once when the server is already stopping). Close it with close_tracked.
  void track(int fd);
  // Closes `fd` (its own connection or one given to track); stopping no longer touches it.
  void close_tracked(int fd);

  // Blocks the calling `serve` until the server stops.
  void wait_for_stop();
  // The same, for at most `limit`.
  void wait_for_stop(std::chrono::milliseconds limit);

 private:
  void accept_loop();

  Serve serve_;
  Accepted accepted_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velto::testing

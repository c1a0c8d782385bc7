#pragma once
// A TCP relay on 127.0.0.1 in front of a local port, that can make the connections it carries
// go silent: nothing passes any more, and neither end hears of it. That is how a connection
// whose route died looks to both ends. It can also reset them. It can also stand for a session
// server that speaks gRPC and the REST API on one origin, as the real one does: HTTP/2 connections
// go to one port, the others to a second.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.hpp"

namespace velto::testing {

class TcpRelay {
 public:
  // Listens on a free port and relays every connection to 127.0.0.1:`target_port`.
  explicit TcpRelay(int target_port);
  // Relays connections that open with the HTTP/2 preface (gRPC) to `http2_port` and every
  // other one (HTTP/1.1) to `http1_port`.
  TcpRelay(int http2_port, int http1_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // The connections relayed so far stop passing data, both ways, and stay open. Later
  // connections are relayed as usual.
  void silence_existing();
  // The connections relayed so far are reset (a TCP RST to both ends), as a router or a
  // peer that crashed does. Later connections are relayed as usual.
  void reset_existing();

  struct Link;

 private:
  void accept_loop();

  // Where a connection goes once its first bytes are known.
  int target_for(int client_fd) const;

  int target_port_;
  int http1_port_;  // the same as target_port_ when the relay does not tell them apart
  util::OwnedFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace velto::testing

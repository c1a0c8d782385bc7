#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace velto::testing {

namespace {
// A TCP socket bound to 127.0.0.1 at a port the system picks; listening unless `backlog` is
// negative.
LoopbackListener bind_on_loopback(const char* what, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string(what) + ": socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the value-initialised struct, so bind lets the system pick a free port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname overwrites addr with the bound address, which is where the chosen port is read
  // from.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
  }
  // The port arrives in network byte order. The caller now owns fd and must close it.
  return {fd, ntohs(addr.sin_port)};
}
}  // namespace

LoopbackListener listen_on_loopback(const char* what, int backlog) {
  return bind_on_loopback(what, backlog);
}

RefusingPort::RefusingPort() {
  // A backlog of -1 skips listen, so connections to the bound port are refused while the port
  // stays held.
  const LoopbackListener bound = bind_on_loopback("refusing port", -1);
  fd_ = bound.fd;
  port_ = bound.port;
}

RefusingPort::~RefusingPort() { ::close(fd_); }

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a gone peer into an error instead of SIGPIPE. send may take only part of
    // the data, so the loop sends the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackServer::LoopbackServer(const char* what, Serve serve, int backlog, Accepted accepted)
    : serve_(std::move(serve)), accepted_(std::move(accepted)) {
  const LoopbackListener listener = listen_on_loopback(what, backlog);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // The thread captures this, so every member it reads is set before it starts.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down instead of closing wakes a serve blocked on its socket, and the descriptor
    // number stays taken until its thread calls close_tracked.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  // Once the acceptor has returned, connections_ no longer grows, so joining it first lets the
  // loop below walk the vector.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : connections_) t.join();
}

void LoopbackServer::track(int fd) {
  std::lock_guard lock(mu_);
  // The fd is still inserted, so close_tracked later finds and erases it.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  open_fds_.insert(fd);
}

void LoopbackServer::close_tracked(int fd) {
  // Under the lock: once closed, the number may be handed out again, and stopping must not
  // shut down a stranger's socket.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

void LoopbackServer::wait_for_stop() {
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [&] { return stopping_; });
}

void LoopbackServer::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // This also returns on timeout and gives no sign of which one ended the wait.
  stopped_.wait_for(lock, limit, [&] { return stopping_; });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are passing errors. Any other error, as after the destructor shuts
      // the listener down, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The lock stays held to the end of the iteration, so the stopping_ check, the insertion and
    // the thread's creation all happen before or after the destructor's sweep, never during it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // accepted_ runs under mu_, so it must not call track, close_tracked or wait_for_stop.
    if (accepted_) accepted_(ntohs(peer.sin_port));
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] {
      serve_(fd);
      close_tracked(fd);
    });
  }
}

}  // namespace velto::testing

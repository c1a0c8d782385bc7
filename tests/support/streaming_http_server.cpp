#include "support/streaming_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback.hpp"

namespace velto::testing {

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the end of the request head (requests here carry no body).
bool read_head(int fd) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > 1 << 16) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

StreamingHttpServer::StreamingHttpServer(StreamedBody body) : body_(body) {
  const LoopbackListener listener = listen_on_loopback("streaming server", 16);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

StreamingHttpServer::~StreamingHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : connections_) t.join();
}

std::string StreamingHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void StreamingHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void StreamingHttpServer::serve(int fd) {
  if (read_head(fd)) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (body_.declare_length) head += "Content-Length: " + std::to_string(body_.size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool open = send_all(fd, head.data(), head.size());
    const std::uint64_t until = std::min(body_.size, body_.stall_after.value_or(body_.size));
    const std::string chunk(64 * 1024, 'x');
    for (std::uint64_t sent = 0; open && sent < until;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), until - sent));
      open = send_all(fd, chunk.data(), n);
      sent += n;
    }
    if (open && body_.stall_after) {
      std::unique_lock lock(mu_);
      stopped_.wait(lock, [&] { return stopping_; });
    }
  }
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace velto::testing

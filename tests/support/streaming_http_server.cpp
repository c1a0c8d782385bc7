/*
 * Serves each connection by reading the request head and answering with a body of 'x' bytes, sent
 * in 64 KiB slices of one reused buffer. It then closes, or when stalling, holds the connection
 * until the server stops.
 */
#include "support/streaming_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "support/loopback.hpp"

namespace velto::testing {

namespace {

// Reads up to the end of the request head (requests here carry no body).
bool read_head(int fd) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    // Gives up on a head over 64 KiB or on a closed connection.
    if (data.size() > 1 << 16) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

StreamingHttpServer::StreamingHttpServer(StreamedBody body)
    : body_(body),
      server_(
          "streaming server", [this](int fd) { serve(fd); }, 16) {}

std::string StreamingHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

void StreamingHttpServer::serve(int fd) {
  if (read_head(fd)) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (body_.declare_length) head += "Content-Length: " + std::to_string(body_.size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool open = send_all(fd, head);
    // With size 1,000,000 and stall_after 100,000, until is 100,000: slices of 65,536 and 34,464
    // bytes are sent, then the wait begins.
    const std::uint64_t until = std::min(body_.size, body_.stall_after.value_or(body_.size));
    const std::string chunk(64 * 1024, 'x');
    for (std::uint64_t sent = 0; open && sent < until;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), until - sent));
      open = send_all(fd, std::string_view(chunk).substr(0, n));
      sent += n;
    }
    if (open && body_.stall_after) server_.wait_for_stop();
  }
}

}  // namespace velto::testing

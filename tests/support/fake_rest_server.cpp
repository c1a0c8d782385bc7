#include "support/fake_rest_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/loopback.hpp"
#include "transport/http.hpp"
#include "util/ascii.hpp"

namespace velto::testing {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// Reads one request; nothing when the peer closes or sends something unreadable.
std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 1 << 20) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  const std::string head = data.substr(0, head_end);
  request.head = head;
  std::size_t line_end = head.find("\r\n");
  const std::string start = head.substr(0, line_end);
  const auto sp1 = start.find(' ');
  const auto sp2 = start.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  request.method = start.substr(0, sp1);
  request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (name == "content-length") {
      try {
        content_length = std::stoul(value);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    request.body.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FakeRestServer::FakeRestServer()
    : server_(
          "fake REST server", [this](int fd) { serve(fd); }, 64,
          [this](int peer_port) { accepted(peer_port); }) {}

std::string FakeRestServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

void FakeRestServer::script(const std::string& method, const std::string& path,
                            std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = {std::move(replies), 0};
}

std::vector<RecordedRequest> FakeRestServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeRestServer::wait_for_requests(std::size_t count,
                                                               std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
  return log_;
}

std::size_t FakeRestServer::settled_connections() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (probe < 0 || ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    throw std::runtime_error("fake REST server: probe connection failed");
  }
  // Connections are accepted in the order they were made: those before the probe's are the
  // ones made before this call.
  const int probe_port = ntohs(mine.sin_port);
  std::unique_lock lock(mu_);
  std::size_t position = 0;
  changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    const auto& peers = accepted_peer_ports_;
    const auto it = std::find(peers.begin(), peers.end(), probe_port);
    position = static_cast<std::size_t>(it - peers.begin());
    return it != peers.end();
  });
  lock.unlock();
  ::close(probe);
  return position;
}

void FakeRestServer::accepted(int peer_port) {
  std::lock_guard lock(mu_);
  accepted_peer_ports_.push_back(peer_port);
  changed_.notify_all();
}

FakeReply FakeRestServer::next_reply(const std::string& method, const std::string& path) {
  const auto it = routes_.find(method + " " + path);
  if (it == routes_.end() || it->second.first.empty()) return FakeReply{404, "", {}, {}};
  auto& [replies, next] = it->second;
  FakeReply reply = replies[std::min(next, replies.size() - 1)];
  ++next;
  return reply;
}

void FakeRestServer::serve(int fd) {
  // One request per connection: the reply ends with "Connection: close".
  if (auto request = read_request(fd)) {
    FakeReply reply;
    {
      std::lock_guard lock(mu_);
      reply = next_reply(request->method, request->path);
      log_.push_back(std::move(*request));
      changed_.notify_all();
    }
    server_.wait_for_stop(reply.delay);
    if (reply.raw) {
      reply.raw([fd](std::string_view data) { return send_all(fd, data); });
      return;
    }
    std::string out = "HTTP/1.1 " + transport::http::status_text(reply.status) + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // JSON unless the reply names its own type.
    const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
      return util::ascii_lower(h.first) == "content-type";
    });
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += reply.body;
    send_all(fd, out);
  }
}

}  // namespace velto::testing

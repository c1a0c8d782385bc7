#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "util/fd.hpp"

namespace velto::testing {

namespace {

constexpr int poll_slice_ms = 20;  // how soon a loop sees stop_ or silence

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Moves what `from` has to `to`; false once either end is closed.
bool pass(int from, int to) {
  std::array<char, 16384> buf;
  const ssize_t n = ::read(from, buf.data(), buf.size());
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

struct TcpRelay::Link {
  util::OwnedFd client;
  util::OwnedFd server;
  std::atomic<bool> silent{false};
  std::atomic<bool> reset{false};
  std::thread worker;

  void run(const std::atomic<bool>& stop) {
    relay(stop);
    if (reset) {
      // Closed with a zero linger, a socket sends RST instead of FIN.
      const linger abort{1, 0};
      for (auto* end : {&client, &server}) {
        ::setsockopt(end->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        end->reset();
      }
      return;
    }
    // One end closed: so does the other.
    ::shutdown(client.get(), SHUT_RDWR);
    ::shutdown(server.get(), SHUT_RDWR);
  }

  void relay(const std::atomic<bool>& stop) {
    while (!stop && !reset) {
      if (silent) {
        // Reads nothing: the kernel's buffers fill and nobody is told.
        ::usleep(poll_slice_ms * 1000);
        continue;
      }
      std::array<pollfd, 2> fds{{{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), poll_slice_ms) < 0) return;
      if (silent) continue;
      if ((fds[0].revents & (POLLIN | POLLHUP)) && !pass(client.get(), server.get())) return;
      if ((fds[1].revents & (POLLIN | POLLHUP)) && !pass(server.get(), client.get())) return;
    }
  }

  ~Link() {
    if (worker.joinable()) worker.join();  // then the members close both ends
  }
};

TcpRelay::TcpRelay(int target_port) : TcpRelay(target_port, target_port) {}

TcpRelay::TcpRelay(int http2_port, int http1_port)
    : target_port_(http2_port), http1_port_(http1_port) {
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listen_fd_.get();
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  if (!listen_fd_ || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("tcp relay did not start");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  acceptor_.join();
  listen_fd_.reset();
  std::lock_guard lock(mu_);
  links_.clear();  // joins each worker, then closes both ends
}

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::silence_existing() {
  std::lock_guard lock(mu_);
  for (auto& link : links_) link->silent = true;
}

void TcpRelay::reset_existing() {
  std::lock_guard lock(mu_);
  for (auto& link : links_) link->reset = true;
}

int TcpRelay::target_for(int client_fd) const {
  if (http1_port_ == target_port_) return target_port_;
  // Both protocols start with the client's bytes: "PRI * HTTP/2.0" or an HTTP/1 request line.
  constexpr std::string_view preface = "PRI ";
  std::array<char, 4> head{};
  // Clients write first at once; the limit only keeps a silent one from holding the relay.
  for (int waited = 0; waited < 30000 / poll_slice_ms && !stop_; ++waited) {
    const ssize_t n = ::recv(client_fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) break;  // closed before a word
    if (n == static_cast<ssize_t>(head.size())) break;
    ::usleep(poll_slice_ms * 1000);
  }
  return std::string_view(head.data(), head.size()) == preface ? target_port_ : http1_port_;
}

void TcpRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, poll_slice_ms) <= 0) continue;
    util::OwnedFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    auto link = std::make_shared<Link>();
    link->client = std::move(client);
    link->server.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto target = loopback(target_for(link->client.get()));
    if (!link->server || ::connect(link->server.get(), reinterpret_cast<const sockaddr*>(&target),
                                   sizeof target) != 0) {
      continue;  // the link closes both ends
    }
    link->worker = std::thread([l = link.get(), this] { l->run(stop_); });
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
  }
}

}  // namespace velto::testing

#include "transport/detail/connect_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/fd.hpp"

namespace velto::transport {

namespace {

// What gRPC itself would go through instead of connecting directly.
bool proxy_in_environment() {
  // Any one of these set and non-empty makes the probe give up: a direct connection would not test
  // the path gRPC takes.
  for (const char* name : {"grpc_proxy", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// TLS writes with plain send(), so a peer that hung up would raise SIGPIPE: this thread holds
// it back while probing and takes any that came, so no handler of the process sees it.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembered so the destructor does not swallow a SIGPIPE that was already pending for the
    // process before the probe.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~PipeSignalHeld() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!already_pending_) {
      const timespec none{};
      // A zero time-out makes sigtimedwait only poll, so this drains every SIGPIPE raised while
      // blocked without waiting.
      while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
      }
    }
    // Restored only after draining: unblocking first would deliver a pending SIGPIPE to the
    // process.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t previous_{};
  bool already_pending_ = false;
};

struct ProbeTarget {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port", as build_endpoint makes it.
ProbeTarget split_target(std::string_view target) {
  // The last colon splits, so colons inside a bracketed IPv6 address stay with the host:
  // "[::1]:443" gives host "::1" and port "443".
  const auto colon = target.rfind(':');
  std::string_view host = target.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(target.substr(colon + 1))};
}

// A connected socket, or the cause in `cause`.
util::OwnedFd probe_connect(const ProbeTarget& to, std::chrono::milliseconds timeout,
                            std::string& cause) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found); rc != 0) {
    cause = std::string("cannot resolve the host: ") + ::gai_strerror(rc);
    return {};
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int error = 0;
  // Each resolved address is tried in turn; `error` keeps only the latest failure, which picks the
  // message below.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    util::OwnedFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      error = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect reports EINPROGRESS while pending; poll then waits for writability,
      // bounded by the time-out.
      if (errno != EINPROGRESS) {
        error = errno;
        continue;
      }
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready <= 0) {
        error = ready == 0 ? ETIMEDOUT : errno;
        continue;
      }
      // SO_ERROR holds the pending connect's outcome and overwrites `error`, so zero means
      // connected.
      socklen_t size = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) continue;
    }
    // Blocking from here, every read and write bounded by the time-out.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The time-out split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  if (error == ECONNREFUSED) {
    cause = "connection refused (is the server running, and on this port?)";
  } else if (error == ETIMEDOUT) {
    cause = "timed out connecting";
  } else {
    cause = std::string("connect failed: ") + std::strerror(error);
  }
  return {};
}

// One way to read and write the probe's bytes: the socket, or TLS over it.
struct ProbeLink {
  int fd = -1;
  SSL* ssl = nullptr;

  bool write_all(std::string_view data) const {
    while (!data.empty()) {
      // send uses MSG_NOSIGNAL; short writes loop on the rest, and zero or a negative count fails
      // the whole write.
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes read (0: the peer closed), or -1 with errno set.
  long read_some(char* buf, std::size_t size) const {
    if (ssl == nullptr) return ::recv(fd, buf, size, 0);
    const int n = SSL_read(ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // A syscall error with errno still 0 is an end of stream without close_notify, taken as the
    // peer closing; any other failure gets EPROTO when errno says nothing.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (errno == 0) errno = EPROTO;
    return -1;
  }
};

constexpr std::string_view closed_unanswered =
    "the server accepted the connection and closed it without answering";

std::string last_tls_reason() {
  // Cleared so a later probe starts with an empty OpenSSL error queue.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "handshake failed";
}

// Sends what a gRPC client sends first (the HTTP/2 preface and its settings) and reads what the
// server answers.
std::string probe_answer(const ProbeLink& link, bool tls) {
  // The connection preface, then an empty SETTINGS frame (9 bytes, NULs among them).
  static constexpr char preface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  // The length drops only the literal's terminating NUL; the NULs inside the frame are sent
  // because the length is explicit.
  if (!link.write_all(std::string_view(preface, sizeof preface - 1))) {
    return std::string(closed_unanswered);
  }
  std::array<char, 64> buf{};
  // Cleared so read_some's errno checks see only what this read set.
  errno = 0;
  const long n = link.read_some(buf.data(), buf.size());
  if (n == 0) return std::string(closed_unanswered);
  if (n < 0) {
    // With SO_RCVTIMEO set, a read that times out fails with EAGAIN or EWOULDBLOCK.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return "the server accepted the connection but did not answer (timed out)";
    }
    // Closed with the preface unread: the system answers that with a reset.
    if (errno == ECONNRESET) return std::string(closed_unanswered);
    return std::string("reading the server's answer: ") + std::strerror(errno);
  }
  const std::string_view answer(buf.data(), static_cast<std::size_t>(n));
  // An HTTP/1 server answers the preface with a status line; its first word, escaped as it comes
  // from the server, names the version.
  if (answer.starts_with("HTTP/")) {
    const std::string_view version = answer.substr(0, answer.find_first_of(" \r\n"));
    return "the server answered " + console::escape_remote(version) +
           ", not gRPC (is it a web server rather than the session server?)";
  }
  // A TLS record header starts with an alert (0x15) or handshake (0x16) type and major version 3.
  if (!tls && answer.size() >= 2 && (answer[0] == '\x15' || answer[0] == '\x16') &&
      answer[1] == '\x03') {
    return "the server speaks TLS on this port: the address should start with https://";
  }
  // A frame header whose type is SETTINGS: HTTP/2 as gRPC expects.
  if (answer.size() >= 9 && answer[3] == '\x04') return "";
  return "the server answered with something that is not HTTP/2, so not gRPC";
}

struct TlsProbe {
  bool handshake_done = false;
  std::string cause;
};

TlsProbe probe_tls(int fd, const ProbeTarget& to) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  if (!ctx) return {};
  SSL_CTX_set_default_verify_paths(ctx.get());
  // No verification during the handshake, so it completes; the host or IP checks set below land in
  // SSL_get_verify_result, read afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // judged after the handshake
  // ALPN in wire format: a length byte, then "h2".
  static constexpr unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return {};
  // Big enough for either family; only whether a parse succeeds matters.
  in6_addr any{};
  const bool ip = inet_pton(AF_INET, to.host.c_str(), &any) == 1 ||
                  inet_pton(AF_INET6, to.host.c_str(), &any) == 1;
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), to.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), to.host.c_str());
    SSL_set1_host(ssl.get(), to.host.c_str());
  }
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  errno = 0;
  if (const int rc = SSL_connect(ssl.get()); rc != 1) {
    const int err = SSL_get_error(ssl.get(), rc);
    // A closed or silent socket: handshake_done stays false, so the caller can try the server in
    // plain text.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {false, "TLS failed: the server did not answer the handshake (timed out)"};
      }
      return {false, "TLS failed: the server closed the connection during the handshake"};
    }
    return {false, "TLS failed: " + last_tls_reason()};
  }
  // From here the handshake is done: the caller reports this cause without a plain-text retry.
  if (const long verified = SSL_get_verify_result(ssl.get()); verified != X509_V_OK) {
    return {true, std::string("TLS failed: the server's certificate is not accepted: ") +
                      X509_verify_cert_error_string(verified)};
  }
  const unsigned char* chosen = nullptr;
  unsigned int chosen_size = 0;
  SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_size);
  // No protocol selected leaves an empty view, which also fails the comparison.
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_size) != "h2") {
    return {true,
            "the server does not offer HTTP/2 over TLS, so it is not gRPC (is it a web server "
            "rather than the session server?)"};
  }
  // Passing true skips the TLS-record check, which cannot apply inside TLS.
  TlsProbe done{true, probe_answer({.fd = fd, .ssl = ssl.get()}, true)};
  SSL_shutdown(ssl.get());
  return done;
}

}  // namespace

std::string probe_connect_failure(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  // A proxy in the environment on a non-loopback endpoint means no diagnosis at all.
  if (!endpoint.loopback && proxy_in_environment()) return "";
  const PipeSignalHeld held;
  const ProbeTarget to = split_target(endpoint.target);
  std::string cause;
  const util::OwnedFd fd = probe_connect(to, timeout, cause);
  if (!fd) return cause;
  // A second connection, for what the first one's failure suggests.
  const auto again = [&] {
    std::string ignored;
    return probe_connect(to, timeout, ignored);
  };
  if (endpoint.tls) {
    TlsProbe tls = probe_tls(fd.get(), to);
    // The server spoke TLS, so its cause, possibly empty, stands as the answer.
    if (tls.handshake_done) return std::move(tls.cause);
    // A server that answers in plain text where TLS was asked for.
    if (const util::OwnedFd plain = again()) {
      const std::string answer = probe_answer({.fd = plain.get()}, false);
      // Either a SETTINGS answer (empty) or an HTTP/1 status line shows a plain-text server on
      // this port.
      if (answer.empty() || answer.starts_with("the server answered HTTP")) {
        return "TLS failed: the server does not speak TLS on this port (it answers in plain "
               "text); should the address start with http://?";
      }
    }
    return std::move(tls.cause);
  }
  std::string answer = probe_answer({.fd = fd.get()}, false);
  // A TLS server hangs up on what is no handshake.
  if (answer == closed_unanswered) {
    if (const util::OwnedFd tls = again(); tls && probe_tls(tls.get(), to).handshake_done) {
      return "the server speaks TLS on this port: the address should start with https://";
    }
  }
  return answer;
}

}  // namespace velto::transport

#pragma once
// Reaching the session server: a server URL becomes an endpoint, and every call gets a gRPC
// connection of its own (TLS or plain by the URL's scheme, keepalive pings that find a dead
// peer). What a connection holds stays inside transport/.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace velto::transport {

namespace asio = boost::asio;

// Largest server message accepted (gRPC's default is 4 MiB).
inline constexpr int max_receive_message_bytes = 64 * 1024 * 1024;
// The bytes of a call's messages the server may send ahead of what the session has read.
inline constexpr int receive_window_bytes = 1024 * 1024;

// Where and how to connect for one server URL.
struct Endpoint {
  std::string target;     // "host:port" ("[v6]:port" for IPv6 literals)
  bool tls = false;       // scheme "https": TLS against the system's trusted roots
  bool loopback = false;  // localhost, 127.0.0.0/8 or ::1: proxies from the environment unused
};

// Parses "scheme://host[:port][/...]"; the port defaults to 443 for https and 80 otherwise.
// Only https, or plain http to a loopback host, as every HTTP call
// (http::check_scheme_and_host). Throws Error("invalid server URL \"<url>\": <reason>").
Endpoint build_endpoint(std::string_view url);

namespace detail {
struct Link;
}

// A client bound to one connection of its own; the connection goes with it. Move-only.
class Connection {
 public:
  explicit Connection(std::unique_ptr<detail::Link> link);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // What the calls of transport/ use; the type is known inside transport/ only.
  detail::Link& link() const { return *link_; }

 private:
  std::unique_ptr<detail::Link> link_;
};

// How a connection finds out that its peer is gone without a word (a dead route, a host that
// vanished): an HTTP/2 ping every `interval`, answered within `timeout` or the connection
// fails, and with it the call on it.
//
// Servers with gRPC's default policy take each ping that follows the previous one within
// 5 minutes, with no data of theirs in between, as a strike, and send GOAWAY at the third. A
// stream's connection lives for one stream (60 s, the reply headers and the renewal grace): a
// ping every 20 s makes at most three pings there, two strikes, even with an idle server.
struct KeepalivePings {
  std::chrono::milliseconds interval{20000};
  std::chrono::milliseconds timeout{10000};
};

// Builds the endpoint for `url`, opens a new connection and waits until it is ready. Throws the
// URL's parse error or "transport error: cannot connect to <target>". Waits off the runtime's
// threads; cancellable.
asio::awaitable<Connection> connect_channel(std::string url, KeepalivePings pings = {});

}  // namespace velto::transport

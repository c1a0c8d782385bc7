#pragma once
// The connection layer to the session server: every VeltoService call runs on a gRPC
// connection of its own; unary calls and the Channel stream are bridged to coroutines without
// blocking the runtime's threads.
#include <grpcpp/grpcpp.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;
namespace asio = boost::asio;

// Capacity of each stream's request channel.
inline constexpr std::size_t request_channel_capacity = 16;
// Largest server message accepted (gRPC's default is 4 MiB).
inline constexpr int max_receive_message_bytes = 64 * 1024 * 1024;

// Where and how to connect for one server URL.
struct Endpoint {
  std::string target;     // "host:port" ("[v6]:port" for IPv6 literals)
  bool tls = false;       // scheme "https": TLS against the system's trusted roots
  bool loopback = false;  // localhost, 127.0.0.0/8 or ::1: proxies from the environment unused
};

// Parses "scheme://host[:port][/...]"; the port defaults to 443 for https and 80 otherwise.
// Throws Error("invalid server URL \"<url>\": <reason>").
Endpoint build_endpoint(std::string_view url);

// A client bound to one connection of its own; the connection goes with it.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::VeltoService::Stub> stub;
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

// "NotFound", "Unavailable", ...
std::string_view status_code_name(grpc::StatusCode code);
// "status: NotFound, message: \"could not find the requested session\""
std::string status_text(const grpc::Status& status);

// A call that ended with an error status; what() is status_text().
class StatusError : public Error {
 public:
  explicit StatusError(const grpc::Status& status);
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
};

// Unary calls (no metadata of their own). Throw StatusError on an error status; cancelling
// the wait cancels the call.
asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request);
asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request);

namespace detail {
class ChannelBridge;
}

// One Channel call. Requests are taken from the request channel in order and written one at a
// time; when every sender of it is gone the client half-closes. Server updates are read one
// ahead at most: the next is not read until the current one was taken (backpressure). An
// update that does not decode ends the call with status Internal, "failed to decode Protobuf
// message". Dropping the stream cancels the call; nothing keeps running after it has ended.
class ChannelStream {
 public:
  ChannelStream(Connection connection, rt::Receiver<pb::ClientUpdate> requests,
                rt::Executor executor);
  ChannelStream(ChannelStream&&) noexcept;
  ChannelStream& operator=(ChannelStream&&) noexcept;
  ~ChannelStream();

  // Waits for the reply headers. Throws StatusError when the call ended without them.
  asio::awaitable<void> headers();
  // Waits until next_update() would answer at once, taking nothing: true when an update is
  // waiting, false when the call has ended. Safe to race.
  asio::awaitable<bool> wait_update();
  // The same answer as wait_update() without waiting; nothing while neither holds yet.
  std::optional<bool> ready_now() const;
  // The next update; nullopt when the server ended the stream with OK; throws StatusError
  // for an error status. Takes the update: never put it on the losing side of a race.
  asio::awaitable<std::optional<pb::ServerUpdate>> next_update();
  // Waits for the end of the call and returns its final status. The call ends once the
  // updates were read to the end (next_update() reported it) or the stream was cancelled.
  asio::awaitable<grpc::Status> finished();
  // Cancels the call (idempotent). Waits end with the call's CANCELLED status.
  void cancel();
  // Takes no more requests: the client half-closes as soon as the write in flight is done,
  // and what the request channel still holds is kept for take_unsent(). Reading goes on.
  void stop_writing();
  // Once finished() has returned: the requests that were taken from the request channel but
  // never written (a write that failed, and what was still buffered when the stream stopped
  // writing or the call ended), in order. Taken out: a second call answers nothing. Empty while
  // the call runs.
  std::deque<pb::ClientUpdate> take_unsent();

 private:
  std::shared_ptr<detail::ChannelBridge> bridge_;
};

}  // namespace velto::controller

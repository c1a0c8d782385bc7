#pragma once
// The Channel call of the session service as a stream of coroutine waits: requests come from
// a bounded channel, server updates are read one ahead at most, and gRPC's completions meet
// the runtime only inside this module.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "transport/endpoint.hpp"
#include "transport/status.hpp"
#include "velto_core/proto.hpp"

namespace velto::transport {

namespace pb = velto_core::proto;

// Capacity of each stream's request channel.
inline constexpr std::size_t request_channel_capacity = 16;
// What the requests waiting in that channel may carry together (payload_bytes): enough to
// keep the connection busy, little enough that what waits behind a Ctrl-C in a flood reaches
// a slow viewer soon.
inline constexpr std::size_t request_channel_byte_limit = std::size_t{256} << 10;

// The bytes of bulk payload a message carries (terminal output, tunnelled bodies, file
// contents, directory listings); 0 for the small ones. What byte-bounded queues of messages count.
std::size_t payload_bytes(const pb::ClientUpdate& update);

// The weight bound of a queue of messages that holds at most `limit` bytes of payload.
inline rt::WeightBound<pb::ClientUpdate> payload_bound(std::size_t limit) {
  return {limit, &payload_bytes};
}

// A first look at each server update, on the thread that read it, in the order read, before
// it is queued for next_update(): true when it carried the update out (it is then not queued).
// It must neither wait nor throw. Held until the call has ended.
using UpdateHook = std::function<bool(pb::ServerUpdate&)>;

// Told of each request that gRPC has taken as written, on the stream's own thread, in order.
// It must neither wait, nor throw, nor call into the stream. Held until the call has ended.
using WrittenHook = std::function<void(const pb::ClientUpdate&)>;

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
                rt::Executor executor, UpdateHook early = {}, WrittenHook written = {});
  ChannelStream(ChannelStream&&) noexcept;
  ChannelStream& operator=(ChannelStream&&) noexcept;
  ~ChannelStream();

  // Waits for the reply headers. Throws StatusError when the call ended without them.
  asio::awaitable<void> headers();
  // Waits until next_update() would answer at once, taking nothing: true when an update is
  // waiting, false when the call has ended, nothing when the wait was cancelled (it loses
  // races every time, and an exception per loss would cost more than the wait).
  asio::awaitable<std::optional<bool>> wait_update();
  // The same answer as wait_update() without waiting; nothing while neither holds yet.
  std::optional<bool> ready_now() const;
  // The next update; nullopt when the server ended the stream with OK; throws StatusError
  // for an error status. Takes the update: never put it on the losing side of a race.
  asio::awaitable<std::optional<pb::ServerUpdate>> next_update();
  // The waiting update when `fits` accepts it, taken as next_update() would; nothing when none
  // is waiting or `fits` refuses it (it then stays). `fits` must neither wait nor throw.
  std::optional<pb::ServerUpdate> take_if(const std::function<bool(const pb::ServerUpdate&)>& fits);
  // Waits for the end of the call and returns its final status. The call ends once the
  // updates were read to the end (next_update() reported it) or the stream was cancelled.
  asio::awaitable<Status> finished();
  // Cancels the call (idempotent). Waits end with the call's CANCELLED status.
  void cancel();
  // Takes no more requests (their senders fail from now on) and half-closes once what the
  // request channel already holds is written, in order. Reading goes on. Any thread.
  void finish_writing();
  // Once finished() has returned: the requests that were taken from the request channel but
  // never written (a write that failed, and what was still buffered when the call ended), in
  // order. Taken out: a second call answers nothing. Empty while the call runs.
  std::deque<pb::ClientUpdate> take_unsent();

 private:
  std::shared_ptr<detail::ChannelBridge> bridge_;
};

}  // namespace velto::transport

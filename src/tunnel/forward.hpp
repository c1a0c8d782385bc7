#pragma once
// Tunnelled HTTP requests: a viewer's request replayed against 127.0.0.1:<port> with an
// HTTP/1.1 client on the runtime (no thread per request), and the answer streamed back as a
// TunnelResponseHead, TunnelResponseChunks and a closing empty chunk, or a TunnelError.
//
// Only approved ports are reached. The body flows with the outgoing channel's backpressure:
// the next piece is read from the local server only once the previous one is queued, so a slow
// viewer slows the local server down instead of making us buffer its reply.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "rt/semaphore.hpp"
#include "tunnel/deliveries.hpp"
#include "tunnel/ports.hpp"
#include "velto_core/proto.hpp"

namespace velto::tunnel {

namespace pb = velto_core::proto;

// Body bytes in one TunnelResponseChunk at most.
inline constexpr std::size_t chunk_limit = 65536;

struct ForwardLimits {
  std::chrono::milliseconds connect_timeout{10000};
  // The local server must take the request, start its answer or send more of its body within
  // this long. There is no total time-out: a long streaming answer runs as long as it moves.
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t max_running = 16;  // requests talking to local servers at once
  std::size_t max_waiting = 64;  // requests waiting for one of those slots; past it, refused
  // A request that has not had a slot within this long is refused like one past max_waiting.
  // Nothing cancels a tunnelled request, and an endless answer (server-sent events, a long
  // poll with a heartbeat) holds its slot for as long as the local server keeps it going: a
  // wait without a bound would hang every later request once such answers fill the slots. Ten
  // seconds lets a page's burst of requests queue behind a few slow ones, and still tells the
  // viewer well before a browser would give up on its own.
  std::chrono::milliseconds slot_wait{10000};
  std::size_t head_limit = 65536;  // bytes of the response head
  // The request bodies a session's tunnelled requests hold together, from their arrival until
  // written to the local server (a body may be as large as a whole server message, 64 MiB):
  // past it a request is refused like one past max_waiting, however few the requests are.
  std::size_t body_budget = std::size_t{64} << 20;
};

// What every tunnelled request of a session shares: the limits and the slots they count, and
// the stream loop's word on whether their answers may go on.
struct Forwarding {
  explicit Forwarding(ForwardLimits l = {})
      : limits(l),
        slots(l.max_running),
        admitted(l.max_running + l.max_waiting),
        bodies(l.body_budget) {}
  const ForwardLimits limits;
  rt::Semaphore slots;
  rt::Admissions admitted;  // running plus waiting, one each
  Deliveries deliveries;
  rt::Admissions bodies;  // the bytes of the bodies not yet written
};

// The refusal of a request that finds too many others of the session running or waiting.
inline constexpr char too_many_requests[] = "too many tunnel requests at once";

// The answer to a request refused without being forwarded: a TunnelError with the request id
// and too_many_requests.
pb::ClientUpdate refusal(const pb::TunnelRequest& request);

// Performs the exchange. Throws Error with the text the viewer gets: "port <p> is not
// approved" (also for 0 or above 65535), "too many tunnel requests at once" (also when no slot
// came within slot_wait, or when the session's requests hold too many body bytes), the head's
// refusals (tunnel/detail/http_head.hpp), a connection, time-out or protocol failure naming
// 127.0.0.1:<port>, "output channel closed", or "stream interrupted" once the stream loop has
// given the request up (tunnel/deliveries.hpp). A body that breaks off after the head is such a
// failure too: no closing chunk claims it complete. Each answer waits while the stream loop holds
// the request. Run it on a strand: the connection's timer and its reads must not run on two
// threads at once.
boost::asio::awaitable<void> handle_tunnel_request_inner(pb::TunnelRequest request,
                                                         const ApprovedPorts& approved,
                                                         Forwarding& forwarding,
                                                         rt::Sender<pb::ClientUpdate>& output);

// The detached task for one TunnelRequest: runs the exchange and answers its failure with one
// TunnelError carrying the request id and the failure's message (a failed send is ignored).
boost::asio::awaitable<void> handle_tunnel_request(pb::TunnelRequest request,
                                                   std::shared_ptr<const ApprovedPorts> approved,
                                                   std::shared_ptr<Forwarding> forwarding,
                                                   rt::Sender<pb::ClientUpdate> output);

}  // namespace velto::tunnel

#pragma once
// The client's side of one shared-terminal session: creation and Open, the run loop with its
// Channel streams, and the close.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "controller/early_dispatch.hpp"
#include "controller/outbox.hpp"
#include "controller/session_events.hpp"
#include "controller/session_identity.hpp"
#include "controller/shell_table.hpp"
#include "controller/tunnel_routes.hpp"
#include "controller/viewer_requests.hpp"
#include "crypto/encrypt.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/signals.hpp"
#include "terminal/child_setup.hpp"
#include "terminal/shell_launch.hpp"
#include "transport/channel_stream.hpp"
#include "transport/endpoint.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace asio = boost::asio;
namespace pb = velto_core::proto;

// The timings of the session's streams; tests shrink them.
struct Timings {
  std::chrono::milliseconds keepalive{2000};  // an empty message this often, the first at once
  std::chrono::milliseconds lifetime{60000};  // a stream is renewed after this long
  // After the lifetime the next stream starts at once, and the renewed one is read on beside it
  // until the server ends the call. It keeps taking the answers of the tunnelled requests it
  // carries, for at most this long; then (or once the last of them has ended, or at once when
  // it carries none) it writes what it has queued and half-closes. A renewed stream the server
  // keeps open is cancelled at a renewal when its writes had ended by the renewal before: what
  // it wrote had a whole lifetime to be read. (A dead connection is found sooner by the
  // keepalive pings.)
  std::chrono::milliseconds carry_limit{30000};
  std::chrono::milliseconds backoff_unit{1000};  // the back-off's "1 second"
  // A failure this long after the attempt started resets the back-off.
  std::chrono::milliseconds backoff_reset_after{10000};
  // How long Close (connection and call) may take: a server that never answers must not keep
  // the program from ending.
  std::chrono::milliseconds close_deadline{5000};
  // A Channel call whose reply headers take longer has failed.
  std::chrono::milliseconds reply_headers{10000};
  // How a stream's connection finds that the server is gone without a word.
  transport::KeepalivePings pings;
};

// What the main flow gives the controller at creation.
struct Options {
  std::string origin;  // server URL
  std::string name;    // the session's display name
  std::vector<std::uint16_t> tunnel_ports;
  std::optional<terminal::ShellSettings> shell_settings;  // absent: every shell is an echo shell
  std::optional<std::string> api_key;
  bool enable_readers = false;
  bool open_tunnel = false;
  bool no_app = false;
  bool viewer_auth = true;
  Timings timings;
};

// A renewed stream: the server's remaining messages are still read and dispatched (their
// answers go on the current stream) until the server ends the call or it is cut; it takes the
// answers of the tunnelled requests it carries until its writes end (Timings::carry_limit).
struct RenewedStream {
  transport::ChannelStream stream;
  EarlyDispatch early;
  StreamId id;
  // Its request channel, while it takes answers; gone once it has half-closed.
  std::optional<rt::Sender<pb::ClientUpdate>> requests;
  std::chrono::steady_clock::time_point carry_until;  // its writes end by then
  // When its writes ended (a renewal at or after this time makes it due to be cut at the next).
  std::optional<std::chrono::steady_clock::time_point> writes_ended;
  bool cut_due = false;  // marked at a renewal: the next stream cuts it
};

// What the stream loop keeps from one stream to the next.
struct Streams {
  // Streams started so far (the current one's id once it started).
  StreamId started = 0;
  // The streams renewed so far that the server has not ended, oldest first.
  std::deque<RenewedStream> renewed;
  // When the last renewal came.
  std::optional<std::chrono::steady_clock::time_point> last_renewal;
};

struct Controller {
  SessionIdentity identity;
  // The outgoing channel, kept across streams: shells, request tasks and the event worker put
  // their messages in, the current stream takes them out of the outbox.
  rt::Sender<pb::ClientUpdate> output_tx;
  // The rooms start their tasks on the executor create ran on, putting their messages into
  // output_tx.
  ShellTable shells;
  ViewerRequests requests;
  SessionEventQueue events;
  Outbox outbox;
  Streams streams;
  Timings timings;

  // Makes the session's secrets, connects and calls Open; the session's tasks will run on the
  // caller's executor. Throws the connection's or Open's error.
  static asio::awaitable<Controller> create(Options options);

  // Keeps the session's streams alive with reconnects; returns when the server reports that
  // the session no longer exists. Never throws except for cancellation.
  asio::awaitable<void> run();
  // One Channel stream from its start to its end; returns when its lifetime ran out (the
  // stream is then the newest of `streams.renewed`), throws the error that ended it.
  asio::awaitable<void> try_channel();
  // Closes the session on the server over a fresh connection, within timings.close_deadline.
  // Throws the connection's or Close's error, or Error "no answer within <n> ms".
  asio::awaitable<void> close();
};

// The body run on the blocking pool for one passphrase.
encrypt::Encrypt derive_key_task(const std::string& passphrase);

// Waits for room in the request channel and puts the message in; Error "failed to send message
// to server" (cause "channel closed") once the call has ended.
asio::awaitable<void> send_to_server(rt::Sender<pb::ClientUpdate>& requests,
                                     pb::ClientUpdate message);

// How the shutdown race ended.
enum class SessionEnd { session_gone, signal };

// Races run() against the first of `signals` (one that came already ends the race at once);
// the first to finish ends the race and the other is dropped.
asio::awaitable<SessionEnd> run_until_shutdown(Controller& c, rt::ShutdownSignals& signals);

}  // namespace velto::controller

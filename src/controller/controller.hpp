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

#include "controller/approval_order.hpp"
#include "controller/early_dispatch.hpp"
#include "controller/session_identity.hpp"
#include "controller/shell_table.hpp"
#include "controller/tool_tasks.hpp"
#include "controller/tunnel_routes.hpp"
#include "crypto/encrypt.hpp"
#include "files/reply.hpp"
#include "files/turns.hpp"
#include "log/repeat_gate.hpp"
#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/signals.hpp"
#include "terminal/child_setup.hpp"
#include "terminal/shell_launch.hpp"
#include "tools/hot_reload.hpp"
#include "transport/channel_stream.hpp"
#include "transport/endpoint.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/ports.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace asio = boost::asio;
namespace pb = velto_core::proto;

// Capacity of the outgoing channel, kept across streams, in messages and in bytes of payload:
// a flooding shell waits (and stops reading its terminal) once this much of its output is
// queued, so a Ctrl-C's prompt is not stuck behind megabytes on their way to a slow viewer.
inline constexpr std::size_t output_channel_capacity = 64;
inline constexpr std::size_t output_channel_byte_limit = std::size_t{256} << 10;
// Answers to server messages that were read once no stream could take them (the call had
// ended) wait for the next stream; at most this many wait, like the outgoing channel. The
// call's remaining messages are then left unread.
inline constexpr std::size_t carried_answers_limit = output_channel_capacity;

// The viewers' file requests, and their tunnel requests, each have at most this many tasks at
// once; past it a request is refused at once instead of starting one. A task keeps its request
// and answer while it waits for room in the outgoing channel, so without a bound a server that
// stops reading could make them pile up as fast as it can send requests.
inline constexpr std::size_t request_task_limit = 256;
// Uploads count apart, with a bound of their own: a folder dropped into the file panel sends a
// request per file, each waiting for its turn with only the request held (a few KB), and they
// must neither be refused at 256 nor crowd out reads and listings.
inline constexpr std::size_t upload_task_limit = 4096;

// The outstanding tasks of one family of viewers' requests, one ticket each until the task ends.
struct RequestTasks {
  rt::Admissions running{request_task_limit};
  // Set by the first refusal of a flood, cleared once the tasks are down to half the limit:
  // one warning for each flood.
  bool refusing = false;
};

// The timings of the session's streams; tests shrink them.
struct Timings {
  std::chrono::milliseconds keepalive{2000};  // an empty message this often, the first at once
  std::chrono::milliseconds lifetime{60000};  // a stream is renewed after this long
  // After the lifetime the next stream starts at once, and the renewed one is written to its
  // end, half-closed and read on beside it until the server ends the call: at most this long
  // (a dead connection is found sooner by the keepalive pings); it is then cancelled.
  std::chrono::milliseconds drain_limit{30000};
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

// The approved tunnel ports, shared with the port-approval and forwarding tasks.
using TunnelPorts = tunnel::ApprovedPorts;

// A renewed stream: the client has half-closed it once what it had queued was written, and the
// server's remaining messages are still read and dispatched (their answers go on the current
// stream) until the server ends the call, or the deadline passes.
struct DrainingStream {
  transport::ChannelStream stream;
  EarlyDispatch early;
  StreamId id;
  std::chrono::steady_clock::time_point deadline;
};

struct Controller {
  SessionIdentity identity;
  std::shared_ptr<TunnelPorts> tunnel_ports;
  // The limits and slots of the session's tunnelled requests.
  std::shared_ptr<tunnel::Forwarding> tunnel_forwarding = std::make_shared<tunnel::Forwarding>();
  // Which stream carried the answers of each tunnelled request (touched by the stream loop).
  TunnelRoutes tunnel_routes{tunnel_forwarding->deliveries};
  // The bytes of file answers from their reading until the stream has written them.
  rt::Admissions file_answers{files::waiting_answers_budget};
  // Turns of the session's file tasks at the blocking pool.
  files::FileTurns file_turns;
  // The tasks of the viewers' file requests (listings, reads, uploads) and of their tunnel
  // requests (forwarded requests, port approvals). Touched only by the dispatch.
  RequestTasks file_tasks;  // reads and listings
  RequestTasks upload_tasks{rt::Admissions(upload_task_limit)};
  RequestTasks tunnel_tasks;
  ShellTable shells;
  rt::Sender<pb::ClientUpdate> output_tx;
  rt::Receiver<pb::ClientUpdate> output_rx;
  bool open_tunnel = false;
  Timings timings;

  // Messages taken from output_rx (or answered between streams) that no stream has taken yet,
  // and those a stream took but did not write before it ended; the next stream sends them
  // first, in order.
  std::deque<pb::ClientUpdate> carried;
  // Streams started so far (the current one's id once it started).
  StreamId streams_started = 0;
  // The stream renewed last, while the server has not ended it.
  std::optional<DrainingStream> draining;
  // Where shell and forwarding tasks run (the runtime's executor, set by run).
  std::optional<rt::Executor> task_executor;
  // Session events wait here for their one worker, started with the first event; the worker
  // ends once this is gone.
  std::optional<rt::Sender<pb::SessionEvent>> session_events;
  // The sandbox approvals queued and handled, which sandboxed shells wait for.
  std::shared_ptr<ApprovalOrder> approvals = std::make_shared<ApprovalOrder>();
  // Events dropped for a full queue: warned about once, then summed up every few seconds.
  std::shared_ptr<log::RepeatGate> dropped_session_events = std::make_shared<log::RepeatGate>();
  // The tool manager's blocking work for viewers' requests, and the detection of a hot reload
  // (tests hold them at will).
  ToolJobs tool_jobs = default_tool_jobs();
  tools::DetectTools detect_tools;

  // Makes the session's secrets, connects and calls Open. Throws the connection's or Open's
  // error.
  static asio::awaitable<Controller> create(Options options);

  // A copy of the approved tunnel ports, in order.
  std::vector<std::uint16_t> tunnel_ports_list() const;

  // Keeps the session's streams alive with reconnects; returns when the server reports that
  // the session no longer exists. Never throws except for cancellation.
  asio::awaitable<void> run();
  // One Channel stream from its start to its end; returns when its lifetime ran out (the
  // stream is then `draining`, and the previous renewed one has ended), throws the error that
  // ended it.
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

#pragma once
// A session server for tests: implements VeltoService on 127.0.0.1 (ephemeral port), records
// every request and lets the test drive each Channel stream.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velto.grpc.pb.h"
#include "velto_core/proto.hpp"

namespace velto::testing {

namespace pb = velto_core::proto;

struct ReceivedUpdate {
  pb::ClientUpdate update;
  std::chrono::steady_clock::time_point at;
};

struct StreamRecord {
  std::string peer;  // "ipv4:127.0.0.1:PORT"
  std::vector<ReceivedUpdate> received;
  std::deque<pb::ServerUpdate> outbox;
  std::size_t sent = 0;                     // updates whose write completed
  std::optional<grpc::Status> finish_with;  // set by the test: end the stream with this
  bool ended = false;
};

class ChannelReactor;

// A ServerUpdate whose only content is field `number` (varint 1), a kind this client does not
// know: it decodes with no server message set.
pb::ServerUpdate update_with_only_unknown_field(int number = 99);

// A Ping carrying `n`.
pb::ServerUpdate ping(std::uint64_t n);

// A ServerUpdate that fails to decode on the client: its ServerError holds bytes that are not
// UTF-8.
pb::ServerUpdate update_that_does_not_decode();

// Takes every client update of stream `stream` as it arrives, on gRPC's thread, in order.
using UpdateSink = std::function<void(std::size_t stream, const pb::ClientUpdate& update,
                                      std::chrono::steady_clock::time_point at)>;

struct FakeServerOptions {
  int port = 0;  // 0: a free port
  // A slow server: each Channel stream waits this long after every message before it reads
  // the next. It then also keeps its receive window at HTTP/2's initial 64 KiB (no window
  // tuning), so a client message larger than that is never wholly on its way unread: a client
  // write that completed is a message the server read.
  std::chrono::microseconds read_pause{0};
  // With read_pause: the receive window of each stream in bytes instead of HTTP/2's initial
  // 64 KiB, still fixed. A slow server with a large window has much of what the client wrote
  // on its way unread: what a stream that fails loses.
  int receive_window = 0;
  // A server that does not end a call when the client half-closes it: the call ends only when
  // the client cancels it, the test finishes it or the server goes away.
  bool keep_open = false;
  // When set, client updates go here instead of into the stream records (a long benchmark
  // flood would otherwise keep every byte).
  UpdateSink on_update;
  // Sees each client message before it is recorded, on gRPC's thread, and may shrink it (a
  // test that streams a large body checks each piece here and keeps only its size).
  std::function<void(pb::ClientUpdate&)> on_receive;
};

class FakeSessionServer {
 public:
  // Listens on 127.0.0.1:`port`, or on a free port when it is 0.
  explicit FakeSessionServer(int port = 0);
  explicit FakeSessionServer(FakeServerOptions options);
  ~FakeSessionServer();
  FakeSessionServer(const FakeSessionServer&) = delete;
  FakeSessionServer& operator=(const FakeSessionServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Open answers with this response, or fails with `open_status` when that is set.
  void set_open_response(pb::OpenResponse response);
  void set_open_status(std::optional<grpc::Status> status);
  void set_close_status(std::optional<grpc::Status> status);
  // While Open is held, Open calls are recorded but answered only by release_open().
  void hold_open();
  void release_open();
  // From now on Close calls are recorded and never answered (until the server goes away).
  void never_answer_close();
  // How many of the Open calls held and the Close calls left unanswered their clients have
  // cancelled.
  std::size_t cancelled_unanswered_calls();
  // The next `count` Channel calls fail at once with `status`.
  void fail_next_streams(int count, grpc::Status status);
  // The next `count` Channel calls never get reply headers (nor updates): the server reads what
  // the client sends and ends the call only when the client cancels it.
  void withhold_headers_next_streams(int count);

  std::vector<pb::OpenRequest> open_requests();
  // When each Open call arrived, in the order of open_requests().
  std::vector<std::chrono::steady_clock::time_point> open_times();
  std::vector<pb::CloseRequest> close_requests();
  std::size_t stream_count();
  StreamRecord stream(std::size_t index);  // a copy

  // Queues a message for stream `index` (sent as soon as the stream's writer is free), once the
  // stream has reached the server.
  void send(std::size_t index, pb::ServerUpdate update);
  // Queues a message for the next Channel stream that opens (and does not fail at once).
  void send_to_next_stream(pb::ServerUpdate update);
  // From now on each Channel stream waits this long after every message before it reads the
  // next (the receive window stays as the options made it).
  void set_read_pause(std::chrono::microseconds pause);
  // From now on the streams end, or do not end, when the client half-closes (keep_open above).
  void set_keep_open(bool keep_open);
  // From now on each Channel stream reads one more message and then nothing, until
  // resume_reading(): a server that stops reading. (The client's writes stall once the
  // server's receive window is full, which a server made with read_pause keeps small.)
  void stop_reading();
  void resume_reading();
  // Ends stream `index` with `status` once its queued messages are written.
  void finish(std::size_t index, grpc::Status status);

  // Waits until pred(*this-locked view) holds; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<StreamRecord>&)>& pred,
                  std::chrono::milliseconds timeout);

 private:
  class Service;
  friend class Service;
  friend class ChannelReactor;

  void pump(std::size_t index);

  std::mutex mu_;
  std::condition_variable cv_;
  pb::OpenResponse open_response_;
  std::optional<grpc::Status> open_status_;
  std::optional<grpc::Status> close_status_;
  int fail_streams_ = 0;
  grpc::Status fail_status_;
  int withhold_headers_ = 0;
  std::chrono::microseconds read_pause_{0};
  bool keep_open_ = false;
  bool reading_stopped_ = false;
  const UpdateSink on_update_;  // set once, before the server starts
  std::deque<pb::ServerUpdate> next_stream_outbox_;
  std::function<void(pb::ClientUpdate&)> on_receive_;
  std::vector<pb::OpenRequest> opens_;
  std::vector<std::chrono::steady_clock::time_point> open_times_;
  std::vector<pb::CloseRequest> closes_;
  std::vector<StreamRecord> streams_;
  std::vector<ChannelReactor*> reactors_;  // null once a stream is done
  struct HeldOpen {
    grpc::CallbackServerContext* ctx;
    grpc::ServerUnaryReactor* reactor;
    pb::OpenResponse* response;
  };
  struct UnansweredClose {
    grpc::CallbackServerContext* ctx;
    grpc::ServerUnaryReactor* reactor;
  };
  bool hold_open_ = false;
  std::vector<HeldOpen> held_opens_;
  bool answer_close_ = true;
  std::vector<UnansweredClose> unanswered_closes_;
  bool shutting_down_ = false;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace velto::testing

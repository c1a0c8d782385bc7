#include "support/fake_session_server.hpp"

#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace velto::testing {

pb::ServerUpdate update_with_only_unknown_field(int number) {
  pb::ServerUpdate update;
  update.GetReflection()->MutableUnknownFields(&update)->AddVarint(number, 1);
  return update;
}

pb::ServerUpdate ping(std::uint64_t n) {
  pb::ServerUpdate update;
  update.set_ping(n);
  return update;
}

pb::ServerUpdate update_that_does_not_decode() {
  pb::ServerUpdate update;
  // Field 15 is ServerError, a string; set as an unknown field so that nothing checks it here.
  update.GetReflection()->MutableUnknownFields(&update)->AddLengthDelimited(15, "\xc3\x28");
  return update;
}

// One Channel call. State lives in the server's record under its mutex; gRPC calls are made
// outside the lock, so a reaction that runs inline cannot deadlock.
class ChannelReactor final : public grpc::ServerBidiReactor<pb::ClientUpdate, pb::ServerUpdate> {
 public:
  ChannelReactor(FakeSessionServer& owner, std::size_t index, std::optional<grpc::Status> fail,
                 bool withhold_headers)
      : o_(owner), index_(index), mute_(withhold_headers) {
    if (fail) {
      finished_ = true;
      Finish(*fail);
      return;
    }
    {
      std::lock_guard lock(o_.mu_);
      o_.reactors_[index_] = this;
    }
    if (!mute_) StartSendInitialMetadata();
    StartRead(&in_);
    // The stream was visible to the test before this reactor was registered: honour a send
    // or finish that arrived in between.
    pump();
  }

  void OnReadDone(bool ok) override {
    const auto at = std::chrono::steady_clock::now();
    if (ok && o_.on_receive_) o_.on_receive_(in_);
    if (ok && o_.on_update_) o_.on_update_(index_, in_, at);
    std::chrono::microseconds pause{0};
    bool park = false;
    {
      std::lock_guard lock(o_.mu_);
      if (!ok) {
        reading_done_ = true;
      } else if (!o_.on_update_) {
        o_.streams_[index_].received.push_back({in_, at});
      }
      pause = o_.read_pause_;
      park = ok && o_.reading_stopped_;
      parked_ = park;
      o_.cv_.notify_all();
    }
    if (park) return;  // resume_reading() reads on
    if (ok) {
      // A slow server holds gRPC's callback thread: deterministic, and this server serves tests.
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      StartRead(&in_);
    } else {
      pump();
    }
  }

  // Reads the next message, when reading was parked; under the server mutex.
  bool unpark() {
    if (!parked_) return false;
    parked_ = false;
    return true;
  }
  void read_on() { StartRead(&in_); }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(o_.mu_);
      writing_ = false;
      if (ok) ++o_.streams_[index_].sent;
      if (!ok) broken_ = true;
      o_.cv_.notify_all();
    }
    pump();
  }

  void OnCancel() override {
    {
      std::lock_guard lock(o_.mu_);
      broken_ = true;
    }
    pump();
  }

  void OnDone() override {
    {
      std::unique_lock lock(o_.mu_);
      o_.streams_[index_].ended = true;
      o_.reactors_[index_] = nullptr;
      o_.cv_.notify_all();
      o_.cv_.wait(lock, [&] { return holds_ == 0; });
    }
    delete this;
  }

  // Starts the next write, or finishes the call when nothing is left to do.
  void pump() {
    enum { none, write, finish } action = none;
    grpc::Status status;
    {
      std::lock_guard lock(o_.mu_);
      auto& s = o_.streams_[index_];
      if (finished_ || writing_) return;
      if (mute_ && !broken_ && !o_.shutting_down_) return;  // only a cancel ends a mute call
      if (!broken_ && !s.outbox.empty()) {
        out_ = std::move(s.outbox.front());
        s.outbox.pop_front();
        writing_ = true;
        action = write;
      } else if (s.finish_with || broken_ || (reading_done_ && !o_.keep_open_) ||
                 o_.shutting_down_) {
        status = s.finish_with.value_or(broken_ ? grpc::Status::CANCELLED : grpc::Status::OK);
        finished_ = true;
        action = finish;
      }
    }
    if (action == write) StartWrite(&out_);
    if (action == finish) Finish(status);
  }

 private:
  FakeSessionServer& o_;
  std::size_t index_;
  pb::ClientUpdate in_;
  pb::ServerUpdate out_;
  bool writing_ = false;
  bool finished_ = false;
  bool reading_done_ = false;
  bool broken_ = false;
  bool parked_ = false;  // a message was read while reading was stopped: no read is under way
  const bool mute_;      // no headers, no updates

 public:
  int holds_ = 0;  // callers outside gRPC that are inside pump(); guarded by the server mutex
};

class FakeSessionServer::Service final : public pb::VeltoService::CallbackService {
 public:
  explicit Service(FakeSessionServer& owner) : o_(owner) {}

  grpc::ServerUnaryReactor* Open(grpc::CallbackServerContext* ctx, const pb::OpenRequest* req,
                                 pb::OpenResponse* resp) override {
    grpc::Status status = grpc::Status::OK;
    auto* reactor = ctx->DefaultReactor();
    {
      std::lock_guard lock(o_.mu_);
      o_.opens_.push_back(*req);
      o_.open_times_.push_back(std::chrono::steady_clock::now());
      o_.cv_.notify_all();
      if (o_.hold_open_) {
        o_.held_opens_.push_back({ctx, reactor, resp});
        return reactor;
      }
      if (o_.open_status_) {
        status = *o_.open_status_;
      } else {
        *resp = o_.open_response_;
      }
    }
    reactor->Finish(status);
    return reactor;
  }

  grpc::ServerUnaryReactor* Close(grpc::CallbackServerContext* ctx, const pb::CloseRequest* req,
                                  pb::CloseResponse*) override {
    grpc::Status status = grpc::Status::OK;
    auto* reactor = ctx->DefaultReactor();
    {
      std::lock_guard lock(o_.mu_);
      o_.closes_.push_back(*req);
      o_.cv_.notify_all();
      if (!o_.answer_close_) {
        o_.unanswered_closes_.push_back({ctx, reactor});
        return reactor;
      }
      if (o_.close_status_) status = *o_.close_status_;
    }
    reactor->Finish(status);
    return reactor;
  }

  grpc::ServerBidiReactor<pb::ClientUpdate, pb::ServerUpdate>* Channel(
      grpc::CallbackServerContext* ctx) override {
    std::size_t index;
    std::optional<grpc::Status> fail;
    bool withhold_headers = false;
    {
      std::lock_guard lock(o_.mu_);
      index = o_.streams_.size();
      StreamRecord record{.peer = ctx->peer()};
      if (o_.fail_streams_ > 0) {
        --o_.fail_streams_;
        fail = o_.fail_status_;
      } else if (o_.withhold_headers_ > 0) {
        --o_.withhold_headers_;
        withhold_headers = true;
      }
      if (!fail) record.outbox.swap(o_.next_stream_outbox_);
      o_.streams_.push_back(std::move(record));
      o_.reactors_.push_back(nullptr);
      o_.cv_.notify_all();
    }
    return new ChannelReactor(o_, index, fail, withhold_headers);
  }

 private:
  FakeSessionServer& o_;
};

FakeSessionServer::FakeSessionServer(int port)
    : FakeSessionServer(FakeServerOptions{.port = port}) {}

FakeSessionServer::FakeSessionServer(FakeServerOptions options)
    : read_pause_(options.read_pause),
      keep_open_(options.keep_open),
      on_update_(std::move(options.on_update)),
      on_receive_(std::move(options.on_receive)),
      service_(std::make_unique<Service>(*this)) {
  open_response_.set_name("test-session");
  open_response_.set_token("test-token");
  open_response_.set_url("http://127.0.0.1/s/test-session");
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // Tests shorten the client's keepalive pings far below what a deployment uses; how a real
  // server limits pings is not what they look at.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  if (options.read_pause.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    if (options.receive_window > 0) {
      builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, options.receive_window);
    }
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake session server did not start");
}

FakeSessionServer::~FakeSessionServer() {
  std::vector<std::size_t> live;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (std::size_t i = 0; i < reactors_.size(); ++i) {
      if (reactors_[i]) live.push_back(i);
    }
  }
  for (auto i : live) pump(i);
  // Calls still unanswered end now: the server cannot shut down around them.
  release_open();
  std::vector<UnansweredClose> closes;
  {
    std::lock_guard lock(mu_);
    closes.swap(unanswered_closes_);
  }
  for (auto& close : closes)
    close.reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

void FakeSessionServer::pump(std::size_t index) {
  ChannelReactor* reactor;
  {
    std::lock_guard lock(mu_);
    reactor = reactors_.at(index);
    if (!reactor) return;
    ++reactor->holds_;  // keeps OnDone from deleting it under us
  }
  reactor->pump();
  std::lock_guard lock(mu_);
  --reactor->holds_;
  cv_.notify_all();
}

std::string FakeSessionServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSessionServer::set_open_response(pb::OpenResponse response) {
  std::lock_guard lock(mu_);
  open_response_ = std::move(response);
}

void FakeSessionServer::set_open_status(std::optional<grpc::Status> status) {
  std::lock_guard lock(mu_);
  open_status_ = std::move(status);
}

void FakeSessionServer::set_close_status(std::optional<grpc::Status> status) {
  std::lock_guard lock(mu_);
  close_status_ = std::move(status);
}

void FakeSessionServer::hold_open() {
  std::lock_guard lock(mu_);
  hold_open_ = true;
}

void FakeSessionServer::release_open() {
  std::vector<HeldOpen> held;
  grpc::Status status = grpc::Status::OK;
  {
    std::lock_guard lock(mu_);
    hold_open_ = false;
    held.swap(held_opens_);
    if (open_status_) status = *open_status_;
    for (auto& h : held) {
      if (status.ok()) *h.response = open_response_;
    }
  }
  for (auto& h : held) h.reactor->Finish(status);
}

void FakeSessionServer::never_answer_close() {
  std::lock_guard lock(mu_);
  answer_close_ = false;
}

std::size_t FakeSessionServer::cancelled_unanswered_calls() {
  std::lock_guard lock(mu_);
  // The contexts stay valid until their calls are finished, which takes this lock.
  std::size_t n = 0;
  for (const auto& open : held_opens_) n += open.ctx->IsCancelled() ? 1 : 0;
  for (const auto& close : unanswered_closes_) n += close.ctx->IsCancelled() ? 1 : 0;
  return n;
}

void FakeSessionServer::fail_next_streams(int count, grpc::Status status) {
  std::lock_guard lock(mu_);
  fail_streams_ = count;
  fail_status_ = std::move(status);
}

void FakeSessionServer::withhold_headers_next_streams(int count) {
  std::lock_guard lock(mu_);
  withhold_headers_ = count;
}

std::vector<pb::OpenRequest> FakeSessionServer::open_requests() {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<std::chrono::steady_clock::time_point> FakeSessionServer::open_times() {
  std::lock_guard lock(mu_);
  return open_times_;
}

std::vector<pb::CloseRequest> FakeSessionServer::close_requests() {
  std::lock_guard lock(mu_);
  return closes_;
}

std::size_t FakeSessionServer::stream_count() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

StreamRecord FakeSessionServer::stream(std::size_t index) {
  std::lock_guard lock(mu_);
  return streams_.at(index);
}

void FakeSessionServer::send(std::size_t index, pb::ServerUpdate update) {
  {
    std::unique_lock lock(mu_);
    // A session prints its link once Open has answered, before its stream reaches the server: a
    // message for a stream that is yet to come waits for it (the bound only catches a hung test).
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return streams_.size() > index; })) {
      throw std::out_of_range("no stream " + std::to_string(index) + " reached the server");
    }
    streams_.at(index).outbox.push_back(std::move(update));
  }
  pump(index);
}

void FakeSessionServer::send_to_next_stream(pb::ServerUpdate update) {
  std::lock_guard lock(mu_);
  next_stream_outbox_.push_back(std::move(update));
}

void FakeSessionServer::set_read_pause(std::chrono::microseconds pause) {
  std::lock_guard lock(mu_);
  read_pause_ = pause;
}

void FakeSessionServer::set_keep_open(bool keep_open) {
  std::vector<std::size_t> live;
  {
    std::lock_guard lock(mu_);
    keep_open_ = keep_open;
    for (std::size_t i = 0; i < reactors_.size(); ++i) {
      if (reactors_[i]) live.push_back(i);
    }
  }
  // A call whose client has half-closed ends now.
  for (auto i : live) pump(i);
}

void FakeSessionServer::stop_reading() {
  std::lock_guard lock(mu_);
  reading_stopped_ = true;
}

void FakeSessionServer::resume_reading() {
  std::vector<ChannelReactor*> parked;
  {
    std::lock_guard lock(mu_);
    reading_stopped_ = false;
    for (ChannelReactor* reactor : reactors_) {
      if (reactor && reactor->unpark()) {
        ++reactor->holds_;  // keeps OnDone from deleting it under us
        parked.push_back(reactor);
      }
    }
  }
  for (ChannelReactor* reactor : parked) reactor->read_on();
  std::lock_guard lock(mu_);
  for (ChannelReactor* reactor : parked) --reactor->holds_;
  cv_.notify_all();
}

void FakeSessionServer::finish(std::size_t index, grpc::Status status) {
  {
    std::lock_guard lock(mu_);
    streams_.at(index).finish_with = std::move(status);
  }
  pump(index);
}

bool FakeSessionServer::wait_until(
    const std::function<bool(const std::vector<StreamRecord>&)>& pred,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(streams_); });
}

}  // namespace velto::testing

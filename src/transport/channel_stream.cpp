#include "transport/channel_stream.hpp"

#include <grpcpp/generic/generic_stub.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "rt/foreign_calls.hpp"
#include "rt/waiter_list.hpp"
#include "transport/detail/grpc_link.hpp"

namespace velto::transport {

namespace detail {

// The method of the Channel call. Its replies are read as raw bytes and decoded here, so that
// an update that does not decode is told apart from the end of the stream.
constexpr const char* channel_method = "/velto.VeltoService/Channel";
using ChannelStub = grpc::TemplatedGenericStub<pb::ClientUpdate, grpc::ByteBuffer>;
using ChannelCall = grpc::ClientAsyncReaderWriter<pb::ClientUpdate, grpc::ByteBuffer>;

// Writes the poller makes in a row before it lets the pump start one and waits itself.
constexpr int writes_per_wait = 4;

// The tags of the call's operations on its completion queue.
enum class Op : std::uintptr_t { started = 1, headers, read, write, writes_done, finish };

void* tag_of(Op op) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(op)); }

// One Channel call and everything the stream's waits share. The call's completions arrive on
// a completion queue of its own, served by one thread of the stream's own: a finished write
// starts the next waiting request right there, so under a flood messages go out without a
// thread hand-off each, and no other thread is woken for them. That thread and the runtime
// meet under `mu`; gRPC operations are started outside it, each while a hold or an
// outstanding operation keeps the call from finishing.
class ChannelBridge final : public std::enable_shared_from_this<ChannelBridge> {
 public:
  ChannelBridge(Connection connection, rt::Executor ex, UpdateHook early, WrittenHook written)
      : conn_(std::move(connection)),
        stub_(conn_.link().channel),
        strand_(asio::make_strand(ex)),
        early_(std::move(early)),
        written_(std::move(written)) {}

  void start(rt::Receiver<pb::ClientUpdate> requests) {
    self_ = shared_from_this();
    // The runtime ends the call before its context goes: on_done() posts into it and may drop
    // the last reference to the strand.
    call_ = rt::enter_foreign_call(strand_.get_inner_executor(), [weak = weak_from_this()] {
      if (auto b = weak.lock()) b->cancel();
    });
    {
      std::lock_guard lock(mu_);
      // The writer and reader holds, and the call, its headers, its status and the first read.
      pending_ = 6;
      reading_ = true;
    }
    requests_.emplace(std::move(requests));
    call_rw_ = stub_.PrepareCall(&ctx_, channel_method, &cq_);
    call_rw_->StartCall(tag_of(Op::started));
    call_rw_->ReadInitialMetadata(tag_of(Op::headers));
    call_rw_->Finish(&final_status_, tag_of(Op::finish));
    call_rw_->Read(&in_, tag_of(Op::read));
    // The poller keeps the bridge until the call is over, and the runtime's count of it until
    // the bridge (and its strand) may be gone.
    std::thread([self = shared_from_this()]() mutable {
      self->poll();
      // What the hooks hold goes while the runtime still waits for this thread.
      self->early_ = nullptr;
      self->written_ = nullptr;
      rt::ForeignCalls::Entry call;
      {
        std::lock_guard lock(self->mu_);
        call = std::move(self->call_);
      }
      self.reset();
    }).detach();
  }

  asio::awaitable<void> headers() {
    const auto self = shared_from_this();
    auto ready = [this]() -> rt::WaiterList<>::Answer {
      if (!headers_ && !done_) return std::nullopt;
      return std::tuple<>();
    };
    co_await header_waiters_.wait(self, mu_, ready);
    std::lock_guard lock(mu_);
    if (!headers_ && !status_.ok()) throw StatusError(status_);
  }

  std::optional<bool> ready_now() {
    std::lock_guard lock(mu_);
    if (slot_) return true;
    if (done_) return false;
    return std::nullopt;
  }

  asio::awaitable<std::optional<bool>> wait_update() {
    const auto self = shared_from_this();
    auto now = [this]() -> rt::WaiterList<bool>::Answer {
      if (!slot_ && !done_) return std::nullopt;
      return std::tuple<bool>(slot_.has_value());
    };
    const auto [error, ready] = co_await ready_waiters_.wait_quietly(self, mu_, now);
    if (error) co_return std::nullopt;
    co_return ready;
  }

  asio::awaitable<std::optional<pb::ServerUpdate>> next_update() {
    const auto self = shared_from_this();
    using Got = std::optional<pb::ServerUpdate>;
    auto now = take_now();
    if (now) co_return std::move(*now);
    // Checked and enlisted under one lock: an update read meanwhile goes to this waiter.
    bool read_again = false;
    auto ready = [this, &read_again]() -> rt::WaiterList<Got>::Answer {
      if (!slot_ && !done_) return std::nullopt;
      return std::tuple<Got>(take_locked(read_again));
    };
    auto then = [this, &read_again] {
      if (read_again) start_read();
    };
    Got got = co_await next_waiters_.wait(self, mu_, ready, then);
    if (got) co_return got;
    Status status;
    {
      std::lock_guard lock(mu_);
      status = status_;
    }
    if (!status.ok()) throw StatusError(status);
    co_return std::nullopt;
  }

  std::optional<pb::ServerUpdate> take_if(
      const std::function<bool(const pb::ServerUpdate&)>& fits) {
    return take_now(&fits);
  }

  asio::awaitable<Status> finished() {
    const auto self = shared_from_this();
    auto ready = [this]() -> rt::WaiterList<>::Answer {
      if (!done_) return std::nullopt;
      return std::tuple<>();
    };
    co_await done_waiters_.wait(self, mu_, ready);
    std::lock_guard lock(mu_);
    co_return status_;
  }

  void cancel() {
    bool release_read = false;
    {
      std::lock_guard lock(mu_);
      if (cancelled_ || done_) return;
      cancelled_ = true;
      // A read in flight keeps the hold: its completion releases it, whichever way it ends.
      if (!reading_ && read_hold_) {
        read_hold_ = false;
        release_read = true;
      }
    }
    ctx_.TryCancel();
    stop_pump();
    if (release_read) release();
  }

  void finish_writing() {
    asio::post(strand_, [self = shared_from_this()] {
      self->finishing_ = true;
      if (self->pump_running_) self->chained_rx_->close();
    });
  }

  std::deque<pb::ClientUpdate> take_unsent() {
    std::lock_guard lock(mu_);
    return std::exchange(unsent_, {});
  }

 private:
  // ---- the poller: the call's completions, in the order gRPC delivers them ----

  void poll() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      switch (static_cast<Op>(reinterpret_cast<std::uintptr_t>(tag))) {
        case Op::started:
          start_pump();
          break;
        case Op::writes_done:
          break;  // a failure shows in the call's status
        case Op::headers:
          on_headers(ok);
          break;
        case Op::read:
          on_read(ok);
          break;
        case Op::write:
          if (on_write(ok)) continue;  // the next write is under way and keeps its count
          break;
        case Op::finish:
          break;
      }
      release();
    }
  }

  // Writes share their operations with the call's start: the pump begins once it is done.
  // Its stop signal is made and stored on the strand, where stop_pump() emits it: a call
  // refused at once stops the pump from the poller right away. A stop that runs before this
  // finds no pump running, and the pump sees stopping() before it waits.
  void start_pump() {
    asio::post(strand_, [self = shared_from_this(), rx = std::move(*requests_)]() mutable {
      self->pump_cancel_ = rt::spawn_stoppable(self->strand_, pump(self, std::move(rx)));
    });
  }

  void on_headers(bool ok) {
    if (!ok || trailers_only()) return;  // the call failed; its status follows
    rt::Wakeups<> wake;
    {
      std::lock_guard lock(mu_);
      headers_ = true;
      wake = header_waiters_.take_all();
    }
    wake.wake();
  }

  void on_read(bool ok) {
    pb::ServerUpdate update;
    // The same decoding gRPC applies to a typed call; it also releases the buffer.
    const bool decoded =
        ok && grpc::SerializationTraits<pb::ServerUpdate>::Deserialize(&in_, &update).ok();
    if (!decoded) {
      bool undecodable = false;
      {
        std::lock_guard lock(mu_);
        reading_ = false;
        read_hold_ = false;
        undecodable = ok && !cancelled_ && !done_;
        decode_failed_ = decode_failed_ || undecodable;
      }
      // Nothing after this update can be read: the call ends here.
      if (undecodable) ctx_.TryCancel();
      stop_pump();  // the call is over: nothing more can be written
      release();
      return;
    }
    const bool carried_out = early_ && early_(update);
    rt::Wakeup<std::optional<pb::ServerUpdate>> taker;
    rt::Wakeups<bool> ready;
    bool read_again = false;
    bool release_read = false;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      if (!carried_out) taker = next_waiters_.take_first();
      if (carried_out || taker) {
        read_again = can_read_locked();  // the update was taken: read the next
        reading_ = read_again;
      } else {
        slot_.emplace(std::move(update));
        ready = ready_waiters_.take_all();
      }
      // A cancel that met this read in flight left the hold to it; no read follows now.
      if (cancelled_ && !reading_ && read_hold_) {
        read_hold_ = false;
        release_read = true;
      }
    }
    if (taker) taker.wake(std::optional<pb::ServerUpdate>(std::move(update)));
    ready.wake(true);
    if (read_again) start_read();
    if (release_read) release();
  }

  // A write ended. While requests are waiting and the stream goes on, the next one is written
  // at once (true: that write keeps this one's count); otherwise the pump learns the result.
  // After a few in a row the pump takes over for one: gRPC reads what the server sent only
  // while this thread waits, and a write that ends at once leaves it nothing to wait for, so
  // a flood would hold back the viewer's keystrokes and the server's window updates.
  bool on_write(bool ok) {
    if (ok && written_) {
      // Under `mu_`, as start_write put the request there: ThreadSanitizer cannot see gRPC's
      // own ordering of the two (see start_write).
      std::lock_guard lock(mu_);
      written_(out_);
    }
    if (ok && ++chained_writes_ < writes_per_wait && !stopping()) {
      auto got = chained_rx_->try_recv();
      if (got.status == rt::TryRecvStatus::ok) {
        out_ = std::move(*got.value);
        call_rw_->Write(out_, tag_of(Op::write));
        return true;
      }
    }
    chained_writes_ = 0;
    write_finished(ok);
    return false;
  }

  void start_read() {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    call_rw_->Read(&in_, tag_of(Op::read));
  }

  // The reply was a status alone: the call failed before it began. Asked the way gRPC's own
  // callback calls ask it.
  bool trailers_only() {
    const grpc::ClientUnaryReactor probe{};
    return probe.InternalTrailersOnly(ctx_.c_call());
  }

  // One hold or operation is over; the last one ends the call for the stream.
  void release() {
    {
      std::lock_guard lock(mu_);
      if (--pending_ > 0) return;
    }
    on_done();
    cq_.Shutdown();
  }

  void on_done() {
    rt::Wakeups<> headers, done;
    rt::Wakeups<bool> ready;
    rt::Wakeups<std::optional<pb::ServerUpdate>> next;
    std::shared_ptr<ChannelBridge> self;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      // The update that did not decode ended the call, whatever status our cancel gave it.
      status_ = decode_failed_ ? Status{StatusCode::internal, std::string(pb::decode_error_text)}
                               : from_grpc(final_status_);
      headers = header_waiters_.take_all();
      done = done_waiters_.take_all();
      ready = ready_waiters_.take_all();
      next = next_waiters_.take_all();
      self = std::move(self_);
    }
    headers.wake();
    done.wake();
    ready.wake(false);
    next.wake(std::optional<pb::ServerUpdate>());
  }

  // Writes the requests until the channel ends (or is closed by finish_writing() and drained),
  // a write fails or the stream stops. Once a write is under way, the poller goes on with the
  // requests that are waiting; the pump waits again only when none was. Only its wait for a request
  // gives way to a stop: a write in flight is waited for (a cancelled call fails it soon), so the
  // pump always knows whether it went out. It gives back what it took and did not write, and what
  // was still buffered; on a call that goes on it then half-closes.
  static asio::awaitable<void> pump(std::shared_ptr<ChannelBridge> b,
                                    rt::Receiver<pb::ClientUpdate> requests) {
    struct Release {
      ChannelBridge* b;
      ~Release() {
        b->pump_running_ = false;
        b->release();
      }
    } release{b.get()};
    // Declared after `release`, so senders see the channel closed before the call can end.
    auto rx = std::move(requests);
    b->chained_rx_ = &rx;  // used by the poller only while a write is under way
    b->pump_running_ = true;
    if (b->finishing_) rx.close();  // finish_writing() came before the pump
    bool unwritten = false;         // out_ was taken and not written
    try {
      // A stop posted before the pump first ran found nothing to cancel: look once more.
      while (!b->stopping()) {
        const bool has = co_await rx.wait_ready();
        if (b->stopping() || !has) break;
        b->out_ = std::move(*rx.try_recv().value);
        b->start_write();
        const bool ok = co_await b->write_done();
        if (!ok) {
          unwritten = true;
          break;
        }
      }
    } catch (const boost::system::system_error&) {
      // stopped while waiting for a request
    }
    b->give_back(rx, unwritten);
    // Its completion is not waited for: the operation keeps the call up by itself.
    if (!unwritten && b->call_goes_on()) b->start_writes_done();
  }

  // Write() serializes `out_` before it returns, and gRPC orders that before the completion on
  // the poller, which may reuse `out_` at once. ThreadSanitizer cannot see gRPC's ordering: the
  // write is started under `mu_`, which the poller takes (stopping()) before it reuses `out_`.
  void start_write() {
    std::lock_guard lock(mu_);
    ++pending_;
    call_rw_->Write(out_, tag_of(Op::write));
  }

  void start_writes_done() {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    call_rw_->WritesDone(tag_of(Op::writes_done));
  }

  // Closes the request channel (its senders fail from now on) and keeps what it still held,
  // behind the request whose write failed.
  void give_back(rt::Receiver<pb::ClientUpdate>& rx, bool unwritten) {
    rx.close();
    std::deque<pb::ClientUpdate> back;
    if (unwritten) back.push_back(std::move(out_));
    for (auto got = rx.try_recv(); got.status == rt::TryRecvStatus::ok; got = rx.try_recv()) {
      back.push_back(std::move(*got.value));
    }
    std::lock_guard lock(mu_);
    unsent_ = std::move(back);
  }

  // The end of the writes under way. A stop does not withdraw it: gRPC ends every operation
  // it started, and the pump must learn whether the request went out.
  asio::awaitable<bool> write_done() {
    const auto self = shared_from_this();
    auto ready = [this]() -> rt::WaiterList<bool>::Answer {
      if (!write_result_) return std::nullopt;
      return std::tuple<bool>(*std::exchange(write_result_, std::nullopt));
    };
    const bool ok = co_await write_waiters_.wait_to_the_end(mu_, ready);
    co_return ok;
  }

  void write_finished(bool ok) {
    rt::Wakeup<bool> w;
    {
      std::lock_guard lock(mu_);
      w = write_waiters_.take_first();  // the pump's, when it waits
      if (!w) write_result_ = ok;
    }
    w.wake(ok);
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return cancelled_ || done_ || !read_hold_;
  }

  bool call_goes_on() {
    std::lock_guard lock(mu_);
    return !cancelled_ && !done_ && read_hold_;
  }

  // Ends the pump's wait on its own strand, where its cancellation slot lives.
  void stop_pump() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->pump_running_) self->pump_cancel_->emit(asio::cancellation_type::terminal);
    });
  }

  bool can_read_locked() const { return read_hold_ && !cancelled_ && !done_; }

  // The waiting update, taken (only when `fits` accepts it, if given); starts the next read
  // when one may run.
  std::optional<pb::ServerUpdate> take_now(
      const std::function<bool(const pb::ServerUpdate&)>* fits = nullptr) {
    std::optional<pb::ServerUpdate> got;
    bool read_again = false;
    {
      std::lock_guard lock(mu_);
      if (fits && slot_ && !(*fits)(*slot_)) return std::nullopt;
      got = take_locked(read_again);
    }
    if (read_again) start_read();
    return got;
  }

  // Takes the waiting update, if any; `read_again` tells the caller to start the next read
  // once the lock is released.
  std::optional<pb::ServerUpdate> take_locked(bool& read_again) {
    if (!slot_) return std::nullopt;
    std::optional<pb::ServerUpdate> got = std::move(slot_);
    slot_.reset();
    read_again = can_read_locked();
    reading_ = read_again;
    return got;
  }

  rt::ForeignCalls::Entry call_;  // taken by the poller as it ends
  Connection conn_;
  ChannelStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<ChannelCall> call_rw_;
  asio::strand<rt::Executor> strand_;
  std::shared_ptr<asio::cancellation_signal> pump_cancel_;  // made and used on the strand only
  bool pump_running_ = false;                               // touched on the strand only
  bool finishing_ = false;                                  // touched on the strand only
  std::optional<rt::Receiver<pb::ClientUpdate>> requests_;  // until the pump takes them
  rt::Receiver<pb::ClientUpdate>* chained_rx_ = nullptr;    // the pump's, set before its writes
  int chained_writes_ = 0;               // written by the poller since the pump's last write
  std::shared_ptr<ChannelBridge> self_;  // keeps the bridge alive until done
  UpdateHook early_;                     // used by the poller only
  WrittenHook written_;                  // used by the poller only

  std::mutex mu_;
  int pending_ = 0;  // holds and operations still to end; the last ends the call
  grpc::ByteBuffer in_;
  pb::ClientUpdate out_;  // the request being written (the poller's while a write runs)
  grpc::Status final_status_;
  std::optional<pb::ServerUpdate> slot_;  // read, not yet taken
  bool reading_ = false;                  // a read is outstanding
  bool read_hold_ = true;
  bool headers_ = false;
  bool cancelled_ = false;
  bool decode_failed_ = false;
  bool done_ = false;
  Status status_;
  std::deque<pb::ClientUpdate> unsent_;  // set by the pump as it ends
  std::optional<bool> write_result_;     // a write that finished before its wait began
  rt::WaiterList<bool> write_waiters_;   // the pump's wait for its write, one at most
  rt::WaiterList<> header_waiters_, done_waiters_;
  rt::WaiterList<bool> ready_waiters_;
  rt::WaiterList<std::optional<pb::ServerUpdate>> next_waiters_;
};

}  // namespace detail

std::size_t payload_bytes(const pb::ClientUpdate& update) {
  switch (update.client_message_case()) {
    case pb::ClientUpdate::kTerminalOutput:
      return update.terminal_output().data().size();
    case pb::ClientUpdate::kTunnelResponseChunk:
      return update.tunnel_response_chunk().data().size();
    case pb::ClientUpdate::kFileReadResponse:
      return update.file_read_response().data().size();
    case pb::ClientUpdate::kFileListResponse:
      // Its bulk is the names, up to the answer budget's size.
      return update.file_list_response().ByteSizeLong();
    default:
      return 0;
  }
}

ChannelStream::ChannelStream(Connection connection, rt::Receiver<pb::ClientUpdate> requests,
                             rt::Executor executor, UpdateHook early, WrittenHook written)
    : bridge_(std::make_shared<detail::ChannelBridge>(std::move(connection), executor,
                                                      std::move(early), std::move(written))) {
  bridge_->start(std::move(requests));
}

ChannelStream::ChannelStream(ChannelStream&&) noexcept = default;
ChannelStream& ChannelStream::operator=(ChannelStream&& other) noexcept {
  if (this != &other) {
    if (bridge_) bridge_->cancel();
    bridge_ = std::move(other.bridge_);
  }
  return *this;
}
ChannelStream::~ChannelStream() {
  if (bridge_) bridge_->cancel();
}

asio::awaitable<void> ChannelStream::headers() { return bridge_->headers(); }
asio::awaitable<std::optional<bool>> ChannelStream::wait_update() { return bridge_->wait_update(); }
std::optional<bool> ChannelStream::ready_now() const { return bridge_->ready_now(); }
asio::awaitable<std::optional<pb::ServerUpdate>> ChannelStream::next_update() {
  return bridge_->next_update();
}
std::optional<pb::ServerUpdate> ChannelStream::take_if(
    const std::function<bool(const pb::ServerUpdate&)>& fits) {
  return bridge_->take_if(fits);
}
asio::awaitable<Status> ChannelStream::finished() { return bridge_->finished(); }
void ChannelStream::cancel() { bridge_->cancel(); }
void ChannelStream::finish_writing() { bridge_->finish_writing(); }
std::deque<pb::ClientUpdate> ChannelStream::take_unsent() { return bridge_->take_unsent(); }

}  // namespace velto::transport

// One Channel stream: the first message, keepalives, the outgoing channel, the server's
// messages and the lifetime, until the stream ends; beside it, the stream renewed before it,
// read on until the server ends that call.
#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iterator>
#include <random>

#include "controller/controller.hpp"
#include "controller/dispatch.hpp"
#include "controller/logger.hpp"
#include "controller/stream_start.hpp"
#include "files/reply.hpp"
#include "log/logging.hpp"
#include "transport/channel_stream.hpp"
#include "util/error.hpp"

namespace velto::controller {

namespace {

using Clock = std::chrono::steady_clock;

enum Source { keepalive_tick = 0, outgoing = 1, server = 2, lifetime_end = 3, renewed = 4 };
constexpr int source_count = 5;

// A send into the request channel that found the call ended.
struct SendFailure : Error {
  SendFailure() : Error("failed to send message to server", rt::ChannelClosed()) {}
};

// Hands what is carried to the request channel, oldest first, each message as the tunnel
// routes decide. A message leaves `carried` only once it is in, so a stream that ends meanwhile
// leaves it for the next one; it is moved, never copied, and waits for room without giving it
// up.
asio::awaitable<void> hand_over(Controller& c, rt::Sender<pb::ClientUpdate>& requests,
                                StreamId current) {
  while (!c.streams.carried.empty()) {
    auto& front = c.streams.carried.front();
    const auto route = c.requests.routes().route(front, current);
    if (route.verdict != TunnelRoutes::Verdict::send) {
      c.streams.carried.pop_front();
      continue;
    }
    switch (requests.try_send(std::move(front))) {
      case rt::TrySend::ok:
        c.streams.carried.pop_front();
        c.requests.routes().handed(route, current);
        continue;
      case rt::TrySend::closed:
        throw SendFailure();
      case rt::TrySend::full:
        break;
    }
    const bool room =
        co_await requests.wait_room(transport::payload_bytes(c.streams.carried.front()));
    if (!room) throw SendFailure();
  }
}

// Tells the early dispatch that the loop is done with an update it took from the stream.
struct Dispatching {
  const EarlyDispatch& early;
  ~Dispatching() { early.dispatched(); }
};

// Dispatches an update read when no stream can take its answers: they wait in `carried` for
// the next one. False, and nothing done, when they would take `carried` past its bound.
asio::awaitable<bool> dispatch_held(Controller& c, pb::ServerUpdate update) {
  const std::size_t answers = immediate_answers(c, update);
  if (c.streams.carried.size() + answers > carried_answers_limit) co_return false;
  auto [held_tx, held_rx] = rt::make_channel<pb::ClientUpdate>(answers);
  co_await dispatch(c, std::move(update), held_tx);
  for (auto got = held_rx.try_recv(); got.status == rt::TryRecvStatus::ok;
       got = held_rx.try_recv()) {
    c.streams.carried.push_back(std::move(*got.value));
  }
  co_return true;
}

// The request channel closes as soon as the call stops taking requests, which can be before the
// server's final status arrives. That status decides between retrying and a session that is
// gone, so the call is read to its end; what the server still sends is carried out, its answers
// waiting for the next stream (while they fit: past that the rest is left unread).
asio::awaitable<void> read_to_the_end(Controller& c, transport::ChannelStream& stream,
                                      const EarlyDispatch& early) {
  for (;;) {
    auto update = co_await stream.next_update();
    if (!update) co_return;
    const Dispatching done{early};
    if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) continue;
    if (!co_await dispatch_held(c, std::move(*update))) co_return;
  }
}

// What a stream that ended handed back goes in front of what is carried. Its own messages stay
// behind (the next stream attaches and keeps alive by itself, and makes its own tool-state
// report), and the tunnel routes decide for the answers it carried.
void carry_back(Controller& c, StreamId id, StreamEnding ending,
                std::deque<pb::ClientUpdate> unsent) {
  std::deque<pb::ClientUpdate> back;
  for (auto& u : unsent) {
    switch (u.client_message_case()) {
      case pb::ClientUpdate::kSessionAttach:
      case pb::ClientUpdate::kToolStateReport:
      case pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET:
        break;
      default:
        back.push_back(std::move(u));
    }
  }
  back = c.requests.routes().stream_ended(id, ending, std::move(back));
  c.streams.carried.insert(c.streams.carried.begin(), std::make_move_iterator(back.begin()),
                           std::make_move_iterator(back.end()));
}

// Ends the renewed stream, cancelling its call unless the server ended it with OK. An update
// it had read and not handed on yet is still carried out; its answers go into `requests` when
// a stream runs, else they wait in `carried`.
asio::awaitable<void> end_drain(Controller& c, StreamEnding ending,
                                rt::Sender<pb::ClientUpdate>* requests) {
  auto d = std::move(*c.streams.draining);
  c.streams.draining.reset();
  if (ending != StreamEnding::server_ok) d.stream.cancel();
  co_await d.stream.finished();
  if (d.stream.ready_now().value_or(false)) {
    std::optional<pb::ServerUpdate> left;
    try {
      left = co_await d.stream.next_update();
    } catch (const transport::StatusError&) {
    }
    if (left) {
      const Dispatching done{d.early};
      if (left->server_message_case() != pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) {
        if (requests) {
          co_await dispatch(c, std::move(*left), *requests);
        } else if (!co_await dispatch_held(c, std::move(*left))) {
          log::warn(logger(), "dropped a server message whose answers could not wait",
                    {{"limit", carried_answers_limit}});
        }
      }
    }
  }
  d.early.over();
  carry_back(c, d.id, ending, d.stream.take_unsent());
}

// The renewed stream is cancelled once it has run past its deadline: a server that keeps its
// side of a call open until the client ends it would otherwise hold it for good.
asio::awaitable<void> cut_drain(Controller& c, rt::Sender<pb::ClientUpdate>* requests) {
  log::info(logger(), "the server did not end a renewed stream in time, cancelling it",
            {{"limit_ms", c.timings.drain_limit.count()}});
  co_await end_drain(c, StreamEnding::cut, requests);
}

// One turn of the renewed stream: the end of its call is taken; or, past its deadline, it is
// cancelled (a server that sends without end would otherwise keep it); or the next update it
// read is dispatched, its answers going on the current stream.
asio::awaitable<void> drain_turn(Controller& c, rt::Sender<pb::ClientUpdate>& requests) {
  auto& d = *c.streams.draining;
  const auto ready = d.stream.ready_now();
  if (ready && !*ready) {
    const auto status = co_await d.stream.finished();
    if (!status.ok()) {
      log::info(logger(), "a renewed stream ended with an error",
                {{"err", transport::StatusError(status)}});
    }
    co_await end_drain(c, status.ok() ? StreamEnding::server_ok : StreamEnding::failed, &requests);
    co_return;
  }
  if (Clock::now() >= d.deadline) {
    co_await cut_drain(c, &requests);
    co_return;
  }
  if (!ready) co_return;
  const EarlyDispatch early = d.early;
  std::optional<pb::ServerUpdate> update;
  bool failed = false;
  try {
    update = co_await d.stream.next_update();
  } catch (const transport::StatusError& e) {
    log::info(logger(), "a renewed stream ended with an error", {{"err", e}});
    failed = true;
  }
  if (!update) {
    co_await end_drain(c, failed ? StreamEnding::failed : StreamEnding::server_ok, &requests);
    co_return;
  }
  const Dispatching done{early};
  if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) {
    log::info(logger(), "a renewed stream sent an update without a server message");
    co_await end_drain(c, StreamEnding::failed, &requests);
    co_return;
  }
  co_await dispatch(c, std::move(*update), requests);
}

// The readiness waits of the loop, each run as a coroutine of its own in a parallel group. A
// cancellation that reaches such a coroutine before it first runs is only recorded in its
// state and would never end the wait, so it is checked first; on the loop's strand nothing
// comes between that check and the wait.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Nothing when cancelled: the loser of the race is cancelled every time, and an exception per
// loss would cost more than the wait.
asio::awaitable<std::optional<bool>> outgoing_ready(rt::Receiver<pb::ClientUpdate>& outgoing) {
  co_await throw_if_cancelled();
  const auto ready = co_await outgoing.wait_ready_quietly();
  co_return ready;
}

asio::awaitable<std::optional<bool>> update_ready(transport::ChannelStream& stream) {
  co_await throw_if_cancelled();
  const auto ready = co_await stream.wait_update();
  co_return ready;
}

asio::awaitable<void> headers_arrived(transport::ChannelStream& stream) {
  co_await throw_if_cancelled();
  co_await stream.headers();
}

// The reply headers of the call, within `limit`: a server that never answers the call must not
// hold the session. Throws the call's status when it failed, Error when the time ran out.
asio::awaitable<void> headers_within(transport::ChannelStream& stream,
                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
  auto group = make_parallel_group(asio::co_spawn(ex, headers_arrived(stream), asio::deferred),
                                   deadline.async_wait(asio::deferred));
  auto [order, headers_error, deadline_error] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (headers_error) std::rethrow_exception(headers_error);
    co_return;
  }
  if (deadline_error) throw boost::system::system_error(deadline_error);  // cancelled
  throw Error(fmt::format("no reply headers from the server within {} ms", limit.count()));
}

// Waits, taking nothing, until a source may be ready: the keepalive timer (set to when the next
// tick is due), the outgoing channel, the stream, the lifetime and, while there is one, the
// renewed stream. Marks in `ready` what the wait saw.
asio::awaitable<void> wait_for_a_source(Controller& c, transport::ChannelStream& stream,
                                        asio::steady_timer& keepalive, asio::steady_timer& lifetime,
                                        std::array<bool, source_count>& ready) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  if (!c.streams.draining) {
    // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
    auto group =
        make_parallel_group(keepalive.async_wait(asio::deferred),
                            asio::co_spawn(ex, outgoing_ready(c.output_rx), asio::deferred),
                            asio::co_spawn(ex, update_ready(stream), asio::deferred),
                            lifetime.async_wait(asio::deferred));
    auto [order, keepalive_error, outgoing_error, outgoing_ready, server_error, server_ready,
          lifetime_error] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    ready[outgoing] = !outgoing_error && outgoing_ready.has_value();
    ready[server] = !server_error && server_ready.has_value();
    ready[lifetime_end] = !lifetime_error;
    co_return;
  }
  // The renewed stream's deadline is looked at on every pass, and a pass comes at least with
  // every keepalive tick: no timer of its own.
  auto group = make_parallel_group(
      keepalive.async_wait(asio::deferred),
      asio::co_spawn(ex, outgoing_ready(c.output_rx), asio::deferred),
      asio::co_spawn(ex, update_ready(stream), asio::deferred), lifetime.async_wait(asio::deferred),
      asio::co_spawn(ex, update_ready(c.streams.draining->stream), asio::deferred));
  auto [order, keepalive_error, outgoing_error, outgoing_ready, server_error, server_ready,
        lifetime_error, renewed_error, renewed_ready] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  ready[outgoing] = !outgoing_error && outgoing_ready.has_value();
  ready[server] = !server_error && server_ready.has_value();
  ready[lifetime_end] = !lifetime_error;
  ready[renewed] = !renewed_error && renewed_ready.has_value();
}

// The loop over the sources, until the stream ends.
asio::awaitable<void> stream_loop(Controller& c, transport::ChannelStream& stream,
                                  rt::Sender<pb::ClientUpdate>& requests,
                                  const EarlyDispatch& early, StreamId id) {
  auto ex = co_await asio::this_coro::executor;
  const auto lifetime_due = Clock::now() + c.timings.lifetime;
  auto keepalive_due = Clock::now();
  asio::steady_timer keepalive(ex);
  asio::steady_timer lifetime(ex, lifetime_due);

  co_await hand_over(c, requests, id);

  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> first_source(0, source_count - 1);
  for (;;) {
    std::array<bool, source_count> ready{};
    // Sources ready now are taken without racing waits: each raced wait is a coroutine of its
    // own, which under a flood of output would cost several thread wake-ups per message.
    ready[outgoing] = c.output_rx.ready_now().has_value();
    ready[server] = stream.ready_now().has_value();
    const auto before = Clock::now();
    if (c.streams.draining) {
      ready[renewed] = c.streams.draining->stream.ready_now().has_value() ||
                       before >= c.streams.draining->deadline;
    }
    if (!ready[outgoing] && !ready[server] && !ready[renewed] && before < keepalive_due &&
        before < lifetime_due) {
      // Only waits that take nothing race here; the chosen source is consumed afterwards.
      keepalive.expires_at(keepalive_due);
      co_await wait_for_a_source(c, stream, keepalive, lifetime, ready);
    }
    const auto now = Clock::now();
    ready[keepalive_tick] = now >= keepalive_due;
    ready[lifetime_end] = ready[lifetime_end] || now >= lifetime_due;
    if (c.streams.draining && now >= c.streams.draining->deadline) ready[renewed] = true;

    // What the renewed stream read the server sent before what this one reads.
    if (ready[renewed]) ready[server] = false;
    const int start = first_source(rng);
    int chosen = -1;
    for (int i = 0; i < source_count && chosen < 0; ++i) {
      if (ready[(start + i) % source_count]) chosen = (start + i) % source_count;
    }
    switch (chosen) {
      case keepalive_tick: {
        // Late ticks are not made up: the next one falls a full interval after this one.
        keepalive_due = now + c.timings.keepalive;
        pb::ClientUpdate empty;
        co_await send_to_server(requests, std::move(empty));
        break;
      }
      case outgoing: {
        auto got = c.output_rx.try_recv();
        if (got.status == rt::TryRecvStatus::closed) {
          throw Error("unreachable: output_tx was closed?");
        }
        if (got.status == rt::TryRecvStatus::ok) {
          c.streams.carried.push_back(std::move(*got.value));
          co_await hand_over(c, requests, id);
        }
        break;
      }
      case server: {
        auto update = co_await stream.next_update();
        if (!update) throw Error("server closed connection");
        const Dispatching done{early};
        if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) {
          throw Error("server message is missing");
        }
        co_await dispatch(c, std::move(*update), requests);
        break;
      }
      case lifetime_end:
        co_return;  // renewed by try_channel
      case renewed:
        if (!c.streams.draining) break;
        co_await drain_turn(c, requests);
        // What the renewed stream handed back, or what waited for it, goes on now.
        co_await hand_over(c, requests, id);
        break;
      default:
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> send_to_server(rt::Sender<pb::ClientUpdate>& requests,
                                     pb::ClientUpdate message) {
  try {
    co_await requests.send(std::move(message));
  } catch (const rt::ChannelClosed&) {
    throw SendFailure();
  }
}

asio::awaitable<void> Controller::try_channel() {
  auto ex = co_await asio::this_coro::executor;
  const StreamId id = ++streams.started;
  auto [requests, request_rx] = rt::make_channel<pb::ClientUpdate>(
      transport::request_channel_capacity,
      transport::payload_bound(transport::request_channel_byte_limit));
  pb::ClientUpdate attach;
  attach.set_session_attach(identity.session_name + "," + identity.session_token);
  co_await send_to_server(requests, std::move(attach));
  start_tool_state_task(ex, shells.settings(), requests);
  start_completion_warm_up(ex);
  // No stream may have run while the renewed one passed its deadline (a failed connection
  // retried with back-off).
  if (streams.draining && Clock::now() >= streams.draining->deadline)
    co_await cut_drain(*this, nullptr);

  auto connection = co_await transport::connect_channel(identity.origin, timings.pings);
  const EarlyDispatch early(shells.feeds(), identity.key,
                            streams.draining ? &streams.draining->early : nullptr);
  // A file answer counts against the session's budget until it is written.
  auto written = [answers = this->requests.file_answers()](const pb::ClientUpdate& update) mutable {
    files::answer_written(answers, update);
  };
  transport::ChannelStream stream(std::move(connection), std::move(request_rx), ex, early.hook(),
                                  std::move(written));
  std::exception_ptr failure;
  bool send_failed = false;
  try {
    co_await headers_within(stream, timings.reply_headers);
    co_await stream_loop(*this, stream, requests, early, id);
  } catch (const SendFailure&) {
    failure = std::current_exception();
    send_failed = true;
  } catch (...) {
    failure = std::current_exception();
  }
  requests.reset();
  if (!failure) {
    // The lifetime ran out. The next stream starts at once, so that nothing waits for the
    // server to end this one; this one writes what it has queued, half-closes and is read on
    // beside the next. Only one renewed stream runs at a time.
    stream.finish_writing();
    if (streams.draining) {
      log::info(logger(), "a renewed stream was still running at the next renewal");
      co_await cut_drain(*this, nullptr);
    }
    streams.draining.emplace(DrainingStream{
        .stream = std::move(stream),
        .early = early,
        .id = id,
        .deadline = Clock::now() + timings.drain_limit,
    });
    co_return;
  }
  if (send_failed) {
    try {
      co_await read_to_the_end(*this, stream, early);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  stream.cancel();
  co_await stream.finished();
  carry_back(*this, id, StreamEnding::failed, stream.take_unsent());
  std::rethrow_exception(failure);
}

}  // namespace velto::controller

// One Channel stream: the first message, keepalives, the outgoing channel, the server's
// messages and the lifetime, until the stream ends; beside it, the streams renewed before it,
// read on until the server ends their calls.
#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <vector>

#include "controller/controller.hpp"
#include "controller/detail/dispatch.hpp"
#include "controller/detail/logger.hpp"
#include "controller/detail/stream_start.hpp"
#include "files/reply.hpp"
#include "log/logging.hpp"
#include "rt/race.hpp"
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

// The renewed stream `id` that still takes answers; null when there is none.
RenewedStream* writing_renewed(Controller& c, StreamId id) {
  for (auto& r : c.streams.renewed) {
    if (r.id == id && r.requests) return &r;
  }
  return nullptr;
}

// The renewed stream takes nothing more: it writes what it has queued and half-closes, and the
// answers of the requests it carries wait for its end.
void end_writes(Controller& c, RenewedStream& r, Clock::time_point now = Clock::now()) {
  if (!r.requests) return;
  r.requests.reset();
  r.stream.finish_writing();
  r.writes_ended = now;
  c.requests.routes().writes_ended(r.id);
}

// Writes end at the carry limit, whether or not a stream ran meanwhile.
void end_overdue_writes(Controller& c, Clock::time_point now) {
  for (auto& r : c.streams.renewed) {
    if (r.requests && now >= r.carry_until) end_writes(c, r);
  }
}

asio::awaitable<void> wait_room_into(rt::Sender<pb::ClientUpdate>* tx, std::size_t weight,
                                     bool* room) {
  *room = co_await tx->wait_room(weight);
}

asio::awaitable<void> wait_until(Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await timer.async_wait(asio::use_awaitable);
}

// Room in a renewed stream's request channel, waited for until its writes end at the latest: a
// server that stops reading it must not hold the session for longer.
asio::awaitable<bool> renewed_room(RenewedStream& r, std::size_t weight) {
  bool room = false;
  const bool in_time = co_await rt::run_unless(wait_room_into(&*r.requests, weight, &room),
                                               wait_until(r.carry_until));
  co_return in_time&& room;
}

// Hands what the outbox carries to the request channels, oldest first, each message as the
// tunnel routes decide: on the current stream, or on the renewed one that carries its request.
// A message waits for room without giving it up.
asio::awaitable<void> hand_over(Controller& c, rt::Sender<pb::ClientUpdate>& requests,
                                StreamId current) {
  auto& routes = c.requests.routes();
  while (!c.outbox.empty()) {
    const auto route = routes.route(c.outbox.front(), current);
    if (route.verdict != TunnelRoutes::Verdict::send) {
      c.outbox.drop_front();
      continue;
    }
    RenewedStream* renewed = nullptr;
    if (route.stream != current) {
      renewed = writing_renewed(c, route.stream);
      if (!renewed) {
        // Not followed by the loop: its requests' answers wait for its end.
        routes.writes_ended(route.stream);
        continue;
      }
    }
    switch (c.outbox.hand_to(renewed ? *renewed->requests : requests)) {
      case rt::TrySend::ok:
        if (routes.handed(route)) end_writes(c, *renewed);
        continue;
      case rt::TrySend::closed:
        if (!renewed) throw SendFailure();
        end_writes(c, *renewed);  // its call has ended: routed again, the answer waits
        continue;
      case rt::TrySend::full:
        break;
    }
    const auto weight = c.outbox.front_weight();
    if (!renewed) {
      if (!co_await requests.wait_room(weight)) throw SendFailure();
    } else if (!co_await renewed_room(*renewed, weight)) {
      end_writes(c, *renewed);
    }
  }
}

// Tells the early dispatch that the loop is done with an update it took from the stream.
struct Dispatching {
  const EarlyDispatch& early;
  ~Dispatching() { early.dispatched(); }
};

// Whether the answers `update` gets at once can wait in the outbox for the next stream.
bool answers_can_wait(const Controller& c, const pb::ServerUpdate& update) {
  return c.outbox.fits(immediate_answers(c, update));
}

// Dispatches an update read when no stream can take its answers: they wait in the outbox for
// the next one (answers_can_wait was asked before it was read).
asio::awaitable<void> dispatch_held(Controller& c, pb::ServerUpdate update) {
  const std::size_t answers = immediate_answers(c, update);
  auto [held_tx, held_rx] = rt::make_channel<pb::ClientUpdate>(answers);
  co_await dispatch(c, std::move(update), held_tx);
  for (auto got = held_rx.try_recv(); got.status == rt::TryRecvStatus::ok;
       got = held_rx.try_recv()) {
    c.outbox.carry(std::move(*got.value));
  }
}

// The request channel closes as soon as the call stops taking requests, which can be before the
// server's final status arrives. That status decides between retrying and a session that is
// gone, so the call is read to its end; what the server still sends is carried out, its answers
// waiting for the next stream. An update whose answers would not fit is not taken: it and the
// rest are left unread, never read and dropped.
asio::awaitable<void> read_to_the_end(Controller& c, transport::ChannelStream& stream,
                                      const EarlyDispatch& early) {
  const auto fits = [&c](const pb::ServerUpdate& u) { return answers_can_wait(c, u); };
  for (;;) {
    const auto waiting = co_await stream.wait_update();
    if (!waiting) throw boost::system::system_error(asio::error::operation_aborted);
    if (!*waiting) {
      co_await stream.next_update();  // the end: throws the call's error status
      co_return;
    }
    auto update = stream.take_if(fits);
    if (!update) co_return;
    const Dispatching done{early};
    if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) continue;
    co_await dispatch_held(c, std::move(*update));
  }
}

// What a stream that ended handed back goes in front of what is carried, the tunnel routes
// deciding for the answers it carried.
void carry_back(Controller& c, StreamId id, StreamEnding ending,
                std::deque<pb::ClientUpdate> unsent) {
  c.outbox.carry_back(
      c.requests.routes().stream_ended(id, ending, Outbox::going_on(std::move(unsent))));
}

// Ends the renewed stream at `index`, cancelling its call unless the server ended it with OK.
// An update it had read and not handed on yet is still carried out, its answers going on the
// current stream.
asio::awaitable<void> end_renewed(Controller& c, std::size_t index, StreamEnding ending,
                                  rt::Sender<pb::ClientUpdate>& requests) {
  auto r = std::move(c.streams.renewed[index]);
  c.streams.renewed.erase(c.streams.renewed.begin() + static_cast<std::ptrdiff_t>(index));
  r.requests.reset();
  if (ending != StreamEnding::server_ok) r.stream.cancel();
  co_await r.stream.finished();
  if (r.stream.ready_now().value_or(false)) {
    std::optional<pb::ServerUpdate> left;
    try {
      left = co_await r.stream.next_update();
    } catch (const transport::StatusError&) {
    }
    if (left) {
      const Dispatching done{r.early};
      if (left->server_message_case() != pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) {
        co_await dispatch(c, std::move(*left), requests);
      }
    }
  }
  r.early.over();
  carry_back(c, r.id, ending, r.stream.take_unsent());
}

// The renewed streams due to be cut (the server kept them open a whole lifetime after their
// writes ended) are cancelled.
asio::awaitable<void> cut_due(Controller& c, rt::Sender<pb::ClientUpdate>& requests) {
  for (std::size_t i = 0; i < c.streams.renewed.size();) {
    if (!c.streams.renewed[i].cut_due) {
      ++i;
      continue;
    }
    log::info(logger(), "the server kept a renewed stream open, cancelling it");
    co_await end_renewed(c, i, StreamEnding::cut, requests);
  }
}

// One turn of the renewed streams, the oldest ready one first: the end of its call is taken; or
// the next update it read is dispatched, its answers going on the current stream.
asio::awaitable<void> renewed_turn(Controller& c, rt::Sender<pb::ClientUpdate>& requests) {
  std::size_t i = 0;
  while (i < c.streams.renewed.size() && !c.streams.renewed[i].stream.ready_now()) ++i;
  if (i == c.streams.renewed.size()) co_return;
  auto& r = c.streams.renewed[i];
  if (!*r.stream.ready_now()) {
    const auto status = co_await r.stream.finished();
    if (!status.ok()) {
      log::info(logger(), "a renewed stream ended with an error",
                {{"err", transport::StatusError(status)}});
    }
    co_await end_renewed(c, i, status.ok() ? StreamEnding::server_ok : StreamEnding::failed,
                         requests);
    co_return;
  }
  const EarlyDispatch early = r.early;
  std::optional<pb::ServerUpdate> update;
  bool failed = false;
  try {
    update = co_await r.stream.next_update();
  } catch (const transport::StatusError& e) {
    log::info(logger(), "a renewed stream ended with an error", {{"err", e}});
    failed = true;
  }
  if (!update) {
    co_await end_renewed(c, i, failed ? StreamEnding::failed : StreamEnding::server_ok, requests);
    co_return;
  }
  const Dispatching done{early};
  if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) {
    log::info(logger(), "a renewed stream sent an update without a server message");
    co_await end_renewed(c, i, StreamEnding::failed, requests);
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

// Whether one of the renewed streams has an update or its end, taking nothing; nothing when
// cancelled.
asio::awaitable<std::optional<bool>> renewed_ready(std::deque<RenewedStream>& renewed) {
  using namespace asio::experimental;
  co_await throw_if_cancelled();
  auto ex = co_await asio::this_coro::executor;
  using Wait = decltype(asio::co_spawn(ex, update_ready(renewed.front().stream), asio::deferred));
  std::vector<Wait> waits;
  for (auto& r : renewed) {
    waits.push_back(asio::co_spawn(ex, update_ready(r.stream), asio::deferred));
  }
  // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
  auto group = make_parallel_group(std::move(waits));
  auto [order, errors, ready] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  if (errors[order[0]]) co_return std::nullopt;
  co_return ready[order[0]];
}

// Waits, taking nothing, until a source may be ready: the keepalive timer (set to when the next
// tick is due), the outgoing channel, the stream, the lifetime and, while there are any, the
// renewed streams. Marks in `ready` what the wait saw.
asio::awaitable<void> wait_for_a_source(Controller& c, transport::ChannelStream& stream,
                                        asio::steady_timer& keepalive, asio::steady_timer& lifetime,
                                        std::array<bool, source_count>& ready) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  if (c.streams.renewed.empty()) {
    // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
    auto group =
        make_parallel_group(keepalive.async_wait(asio::deferred),
                            asio::co_spawn(ex, outgoing_ready(c.outbox.outgoing()), asio::deferred),
                            asio::co_spawn(ex, update_ready(stream), asio::deferred),
                            lifetime.async_wait(asio::deferred));
    auto [order, keepalive_error, outgoing_error, outgoing_ready, server_error, server_ready,
          lifetime_error] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    ready[outgoing] = !outgoing_error && outgoing_ready.has_value();
    ready[server] = !server_error && server_ready.has_value();
    ready[lifetime_end] = !lifetime_error;
    co_return;
  }
  auto group = make_parallel_group(
      keepalive.async_wait(asio::deferred),
      asio::co_spawn(ex, outgoing_ready(c.outbox.outgoing()), asio::deferred),
      asio::co_spawn(ex, update_ready(stream), asio::deferred), lifetime.async_wait(asio::deferred),
      asio::co_spawn(ex, renewed_ready(c.streams.renewed), asio::deferred));
  auto [order, keepalive_error, outgoing_error, outgoing_ready, server_error, server_ready,
        lifetime_error, renewed_error, renewed_was_ready] =
      co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  ready[outgoing] = !outgoing_error && outgoing_ready.has_value();
  ready[server] = !server_error && server_ready.has_value();
  ready[lifetime_end] = !lifetime_error;
  ready[renewed] = !renewed_error && renewed_was_ready.has_value();
}

// Whether a renewed stream has an update or its end waiting.
bool a_renewed_stream_is_ready(const Controller& c) {
  for (const auto& r : c.streams.renewed) {
    if (r.stream.ready_now()) return true;
  }
  return false;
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
  co_await cut_due(c, requests);
  co_await hand_over(c, requests, id);

  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> first_source(0, source_count - 1);
  for (;;) {
    std::array<bool, source_count> ready{};
    // Sources ready now are taken without racing waits: each raced wait is a coroutine of its
    // own, which under a flood of output would cost several thread wake-ups per message.
    ready[outgoing] = c.outbox.outgoing_ready_now();
    ready[server] = stream.ready_now().has_value();
    const auto before = Clock::now();
    end_overdue_writes(c, before);
    ready[renewed] = a_renewed_stream_is_ready(c);
    if (!ready[outgoing] && !ready[server] && !ready[renewed] && before < keepalive_due &&
        before < lifetime_due) {
      // Only waits that take nothing race here; the chosen source is consumed afterwards.
      keepalive.expires_at(keepalive_due);
      co_await wait_for_a_source(c, stream, keepalive, lifetime, ready);
    }
    const auto now = Clock::now();
    ready[keepalive_tick] = now >= keepalive_due;
    ready[lifetime_end] = ready[lifetime_end] || now >= lifetime_due;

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
        if (c.outbox.take()) co_await hand_over(c, requests, id);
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
        co_await renewed_turn(c, requests);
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
  // The renewed streams' writes end at their limit also when no stream ran meanwhile.
  end_overdue_writes(*this, Clock::now());

  auto connection = co_await transport::connect_channel(identity.origin, timings.pings);
  std::vector<const EarlyDispatch*> renewed_early;
  for (const auto& r : streams.renewed) renewed_early.push_back(&r.early);
  const EarlyDispatch early(shells.feeds(), identity.key, renewed_early);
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
  if (!failure) {
    // The lifetime ran out. The next stream starts at once, so that nothing waits for the
    // server to end this one, which is read on beside the next. It takes the answers of the
    // tunnelled requests it carries until they end; then, or at once when it carries none, it
    // writes what it has queued and half-closes. Those whose writes ended before the previous
    // renewal are due to be cut: what they wrote has had a whole lifetime to be read.
    const auto now = Clock::now();
    for (auto& r : streams.renewed) {
      r.cut_due =
          r.writes_ended && streams.last_renewal && *r.writes_ended <= *streams.last_renewal;
    }
    streams.last_renewal = now;
    RenewedStream renewed{
        .stream = std::move(stream),
        .early = early,
        .id = id,
        .requests = std::move(requests),
        .carry_until = now + timings.carry_limit,
    };
    const bool carries = this->requests.routes().renewed(id);
    streams.renewed.push_back(std::move(renewed));
    // Carrying no tunnelled request, it has nothing more to take.
    if (!carries) end_writes(*this, streams.renewed.back(), now);
    co_return;
  }
  requests.reset();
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

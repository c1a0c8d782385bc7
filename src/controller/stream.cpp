// One Channel stream: the first message, keepalives, the outgoing channel, the server's
// messages and the lifetime, until the stream ends.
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

#include "controller/controller.hpp"
#include "controller/dispatch.hpp"
#include "controller/stream_start.hpp"
#include "files/reply.hpp"
#include "transport/channel_stream.hpp"
#include "util/error.hpp"

namespace velto::controller {

namespace {

using Clock = std::chrono::steady_clock;

enum Source { keepalive_tick = 0, outgoing = 1, server = 2, lifetime_end = 3 };

// A send into the request channel that found the call ended.
struct SendFailure : Error {
  SendFailure() : Error("failed to send message to server", rt::ChannelClosed()) {}
};

// The request channel closes as soon as the call stops taking requests, which can be before the
// server's final status arrives. That status decides between retrying and a session that is
// gone, so it is read to the end (what the server still sends can no longer be answered).
asio::awaitable<void> throw_final_status(transport::ChannelStream& stream) {
  for (;;) {
    auto update = co_await stream.next_update();
    if (!update) co_return;
  }
}

// Hands the oldest carried message to the request channel. It leaves `carried` only once it is
// in, so a stream that ends meanwhile leaves it for the next one; it is moved, never copied,
// and waits for room without giving it up.
asio::awaitable<void> hand_over(std::deque<pb::ClientUpdate>& carried,
                                rt::Sender<pb::ClientUpdate>& requests) {
  for (;;) {
    switch (requests.try_send(std::move(carried.front()))) {
      case rt::TrySend::ok:
        carried.pop_front();
        co_return;
      case rt::TrySend::closed:
        throw SendFailure();
      case rt::TrySend::full:
        break;
    }
    const bool room = co_await requests.wait_room(transport::payload_bytes(carried.front()));
    if (!room) throw SendFailure();
  }
}

// Tells the early dispatch that the loop is done with an update it took from the stream.
struct Dispatching {
  const EarlyDispatch& early;
  ~Dispatching() { early.dispatched(); }
};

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

// After the lifetime: the client has half-closed; the server's remaining messages are still
// dispatched (their answers wait for the next stream, up to carried_answers_limit) until the
// call ends or the grace is up.
asio::awaitable<void> drain_after_half_close(Controller& c, transport::ChannelStream& stream,
                                             const EarlyDispatch& early) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer grace(ex, c.timings.renewal_grace);
  for (;;) {
    // Named before the co_await (see rt/runtime.hpp on g++ 12 and temporaries).
    auto group = make_parallel_group(asio::co_spawn(ex, update_ready(stream), asio::deferred),
                                     grace.async_wait(asio::deferred));
    auto [order, update_error, has_update, grace_error] =
        co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    if (update_error || !has_update || !*has_update) co_return;  // ended, or the grace is over
    std::optional<pb::ServerUpdate> update;
    try {
      update = co_await stream.next_update();
    } catch (const transport::StatusError&) {
      co_return;
    }
    if (!update) co_return;
    const Dispatching done{early};
    if (update->server_message_case() == pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) continue;
    const std::size_t answers = immediate_answers(c, *update);
    if (c.carried.size() + answers > carried_answers_limit) co_return;
    auto [held_tx, held_rx] = rt::make_channel<pb::ClientUpdate>(answers);
    co_await dispatch(c, std::move(*update), held_tx);
    for (auto got = held_rx.try_recv(); got.status == rt::TryRecvStatus::ok;
         got = held_rx.try_recv()) {
      c.carried.push_back(std::move(*got.value));
    }
  }
}

// The loop over the four sources, until the stream ends.
asio::awaitable<void> stream_loop(Controller& c, transport::ChannelStream& stream,
                                  rt::Sender<pb::ClientUpdate>& requests,
                                  const EarlyDispatch& early) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  const auto lifetime_due = Clock::now() + c.timings.lifetime;
  auto keepalive_due = Clock::now();
  asio::steady_timer keepalive(ex);
  asio::steady_timer lifetime(ex, lifetime_due);

  while (!c.carried.empty()) co_await hand_over(c.carried, requests);

  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> first_source(0, 3);
  for (;;) {
    std::array<bool, 4> ready{};
    // Sources ready now are taken without racing waits: each raced wait is a coroutine of its
    // own, which under a flood of output would cost several thread wake-ups per message.
    ready[outgoing] = c.output_rx.ready_now().has_value();
    ready[server] = stream.ready_now().has_value();
    const auto before = Clock::now();
    if (!ready[outgoing] && !ready[server] && before < keepalive_due && before < lifetime_due) {
      // Only waits that take nothing race here; the chosen source is consumed afterwards.
      keepalive.expires_at(keepalive_due);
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
    }
    const auto now = Clock::now();
    ready[keepalive_tick] = now >= keepalive_due;
    ready[lifetime_end] = ready[lifetime_end] || now >= lifetime_due;

    const int start = first_source(rng);
    int chosen = -1;
    for (int i = 0; i < 4 && chosen < 0; ++i) {
      if (ready[(start + i) % 4]) chosen = (start + i) % 4;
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
          c.carried.push_back(std::move(*got.value));
          co_await hand_over(c.carried, requests);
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
        // Renewal: take nothing more and half-close after the write in flight. What waits in
        // the request channel goes first on the next stream: the grace is the server's time to
        // read what was written and end the call, and a cancel at its end loses what the
        // server has not read yet.
        requests.reset();
        stream.stop_writing();
        co_await drain_after_half_close(c, stream, early);
        co_return;
      default:
        break;
    }
  }
}

// Ends the call and puts what it took from the request channel but never wrote in front of
// what is carried, in order. The stream's own messages stay behind: the next stream attaches
// and keeps alive by itself, and makes its own tool-state report.
asio::awaitable<void> carry_unsent(Controller& c, transport::ChannelStream& stream) {
  stream.cancel();
  co_await stream.finished();
  auto unsent = stream.take_unsent();
  for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) {
    switch (it->client_message_case()) {
      case pb::ClientUpdate::kSessionAttach:
      case pb::ClientUpdate::kToolStateReport:
      case pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET:
        break;
      default:
        c.carried.push_front(std::move(*it));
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
  auto [requests, request_rx] = rt::make_channel<pb::ClientUpdate>(
      transport::request_channel_capacity,
      transport::payload_bound(transport::request_channel_byte_limit));
  pb::ClientUpdate attach;
  attach.set_session_attach(session_name + "," + session_token);
  co_await send_to_server(requests, std::move(attach));
  start_tool_state_task(ex, runner, requests);
  start_completion_warm_up(ex);

  auto connection = co_await transport::connect_channel(origin, timings.pings);
  const EarlyDispatch early(shells, encrypt);
  // A file answer counts against the session's budget until it is written.
  auto written = [answers = file_answers](const pb::ClientUpdate& update) mutable {
    files::answer_written(answers, update);
  };
  transport::ChannelStream stream(std::move(connection), std::move(request_rx), ex, early.hook(),
                                  std::move(written));
  std::exception_ptr failure;
  bool send_failed = false;
  try {
    co_await headers_within(stream, timings.reply_headers);
    co_await stream_loop(*this, stream, requests, early);
  } catch (const SendFailure&) {
    failure = std::current_exception();
    send_failed = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (send_failed) {
    try {
      co_await throw_final_status(stream);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  requests.reset();
  co_await carry_unsent(*this, stream);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velto::controller

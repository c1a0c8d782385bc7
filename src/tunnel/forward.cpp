#include "tunnel/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string>

#include "log/logging.hpp"
#include "rt/race.hpp"
#include "tunnel/detail/http_head.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::tunnel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const log::Logger& logger() { return log::logger_of<"velto::tunnel">(); }

constexpr auto token = asio::as_tuple(asio::use_awaitable);
// g++ 12 destroys a temporary with a destructor inside a co_await expression twice: every
// message is named before it is queued.
// Interim answers (100 Continue and the like) skipped before the real one, at most.
constexpr int interim_limit = 8;

std::string failure(std::string_view doing, std::uint16_t port, const beast::error_code& ec,
                    std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) {
    return fmt::format("{} 127.0.0.1:{}: no progress within {} ms", doing, port, limit.count());
  }
  return fmt::format("{} 127.0.0.1:{}: {}", doing, port, ec.message());
}

// Queues one answer of request `id`, once the stream loop lets it go on.
asio::awaitable<void> queue(Deliveries& deliveries, std::uint64_t id,
                            rt::Sender<pb::ClientUpdate>& output, pb::ClientUpdate update) {
  co_await deliveries.clear(id);
  try {
    co_await output.send(std::move(update));
  } catch (const rt::ChannelClosed&) {
    throw Error("output channel closed");
  }
}

asio::awaitable<void> take_slot(rt::Semaphore& slots, std::optional<rt::Semaphore::Permit>& slot) {
  slot.emplace(co_await slots.acquire());
}

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// A running slot, or nothing when none came within `limit`. The wait is a timer, not a thread,
// and a wait cut short leaves the queue.
asio::awaitable<std::optional<rt::Semaphore::Permit>> slot_within(rt::Semaphore& slots,
                                                                  std::chrono::milliseconds limit) {
  std::optional<rt::Semaphore::Permit> slot = slots.try_acquire();
  if (slot) co_return slot;
  auto taking = take_slot(slots, slot);
  auto expiry = wait_for(limit);
  co_await rt::run_unless(std::move(taking), std::move(expiry));
  co_return slot;
}

pb::ClientUpdate tunnel_error(std::uint64_t id, std::string_view message) {
  pb::ClientUpdate u;
  u.mutable_tunnel_error()->set_request_id(id);
  u.mutable_tunnel_error()->set_message(console::escape_control(message, console::remote_text));
  return u;
}

pb::ClientUpdate chunk(std::uint64_t id, std::string data, bool end) {
  pb::ClientUpdate u;
  auto* c = u.mutable_tunnel_response_chunk();
  c->set_request_id(id);
  c->set_data(std::move(data));
  c->set_end(end);
  return u;
}

}  // namespace

pb::ClientUpdate refusal(const pb::TunnelRequest& request) {
  return tunnel_error(request.request_id(), too_many_requests);
}

asio::awaitable<void> handle_tunnel_request_inner(pb::TunnelRequest request,
                                                  const ApprovedPorts& approved,
                                                  Forwarding& forwarding,
                                                  rt::Sender<pb::ClientUpdate>& output) {
  const auto id = request.request_id();
  const auto port = port_number(request.port());
  if (!port || !is_approved(approved, request.port())) {
    throw Error(fmt::format("port {} is not approved", request.port()));
  }
  const RequestHead head = request_head(request, *port);
  log::debug(
      logger(), "tunnel request",
      {{"url", fmt::format("http://127.0.0.1:{}{}", *port, head.target)}, {"method", head.method}});
  const ForwardLimits& limits = forwarding.limits;
  // Counted in for its whole life, waiting included; its body until it is written.
  const auto admission = forwarding.admitted.try_admit(1);
  if (!admission) throw Error(too_many_requests);
  auto body_held = forwarding.bodies.try_admit(request.body().size());
  if (!body_held) throw Error(too_many_requests);
  const auto slot = co_await slot_within(forwarding.slots, limits.slot_wait);
  if (!slot) throw Error(too_many_requests);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const tcp::endpoint local(asio::ip::address_v4::loopback(), *port);
  stream.expires_after(limits.connect_timeout);
  if (auto [ec] = co_await stream.async_connect(local, token); ec) {
    throw Error(failure("connecting to", *port, ec, limits.connect_timeout));
  }

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(head.method);
  req.target(head.target);
  for (const auto& [name, value] : head.headers) req.insert(name, value);
  req.body() = std::move(*request.mutable_body());
  stream.expires_after(limits.idle_timeout);
  if (auto [ec, n] = co_await http::async_write(stream, req, token); ec) {
    throw Error(failure("sending the request to", *port, ec, limits.idle_timeout));
  }
  // The body is not needed any more. Assigning an empty string would keep its buffer (a short
  // string moves into the long one's capacity): only a swap with a fresh one gives it back.
  std::string().swap(req.body());
  body_held->release();

  // Bounded: the head must fit; body bytes pass through it piece by piece.
  beast::flat_buffer buffer(limits.head_limit + chunk_limit);
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.head_limit));
    parser->body_limit(boost::none);
    if (head.method == "HEAD") parser->skip(true);
    stream.expires_after(limits.idle_timeout);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, token); ec) {
      throw Error(failure("reading the answer of", *port, ec, limits.idle_timeout));
    }
    const unsigned status = parser->get().result_int();
    if (status >= 200 || status == 101 || interim == interim_limit) break;
  }

  pb::ClientUpdate head_update;
  auto* response = head_update.mutable_tunnel_response_head();
  response->set_request_id(id);
  response->set_status(parser->get().result_int());
  for (const auto& field : parser->get()) {
    add_response_header(*response, field.name_string(), field.value());
  }
  co_await queue(forwarding.deliveries, id, output, std::move(head_update));

  // Beast reads as much as the buffer's free capacity (512 bytes at least): without room for a
  // whole piece the body would come in pieces of a few hundred bytes, one message each.
  buffer.reserve(chunk_limit);
  while (!parser->is_done()) {
    std::string piece(chunk_limit, '\0');
    auto& body = parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, token);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      const std::string text = failure("reading the body from", *port, ec, limits.idle_timeout);
      log::warn(logger(), "error reading tunnel response body", {{"err", text}});
      throw Error(text);
    }
    piece.resize(chunk_limit - body.size);
    if (piece.empty()) continue;
    auto data = chunk(id, std::move(piece), false);
    co_await queue(forwarding.deliveries, id, output, std::move(data));
  }
  auto last = chunk(id, {}, true);
  co_await queue(forwarding.deliveries, id, output, std::move(last));
}

asio::awaitable<void> handle_tunnel_request(pb::TunnelRequest request,
                                            std::shared_ptr<const ApprovedPorts> approved,
                                            std::shared_ptr<Forwarding> forwarding,
                                            rt::Sender<pb::ClientUpdate> output) {
  const auto id = request.request_id();
  std::string message;
  try {
    co_await handle_tunnel_request_inner(std::move(request), *approved, *forwarding, output);
    co_return;
  } catch (const std::exception& e) {
    message = e.what();
  }
  auto error = tunnel_error(id, message);
  try {
    co_await output.send(std::move(error));
  } catch (const std::exception&) {
    // The controller is gone: nobody is left to tell.
  }
}

}  // namespace velto::tunnel

// Tunnelled answers across streams: the routing rules on their own, and whole bodies (or a
// TunnelError, never a hole) through a session whose stream fails or is renewed mid-body.
#include "controller/tunnel_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <sstream>

#include "controller/controller.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "support/fake_rest_server.hpp"
#include "support/fake_session_server.hpp"
#include "support/session_harness.hpp"
#include "support/tcp_relay.hpp"

namespace velto::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Verdict = TunnelRoutes::Verdict;

// ---- the rules -------------------------------------------------------------------------------

// A message written as the table writes it: "head 1", "data 1 ab", "end 1", "error 1 text",
// "pong 5".
pb::ClientUpdate message(const std::string& text) {
  std::istringstream in(text);
  std::string kind, rest;
  std::uint64_t n = 0;
  in >> kind >> n;
  std::getline(in >> std::ws, rest);
  pb::ClientUpdate u;
  if (kind == "head") {
    u.mutable_tunnel_response_head()->set_request_id(n);
    u.mutable_tunnel_response_head()->set_status(200);
  } else if (kind == "data" || kind == "end") {
    u.mutable_tunnel_response_chunk()->set_request_id(n);
    u.mutable_tunnel_response_chunk()->set_data(rest);
    u.mutable_tunnel_response_chunk()->set_end(kind == "end");
  } else if (kind == "error") {
    u.mutable_tunnel_error()->set_request_id(n);
    u.mutable_tunnel_error()->set_message(rest);
  } else {
    u.set_pong(n);
  }
  return u;
}

std::string text_of(const pb::ClientUpdate& u) {
  if (u.has_tunnel_response_head()) {
    return "head " + std::to_string(u.tunnel_response_head().request_id());
  }
  if (u.has_tunnel_response_chunk()) {
    const auto& c = u.tunnel_response_chunk();
    if (c.end()) return "end " + std::to_string(c.request_id());
    return "data " + std::to_string(c.request_id()) + " " + c.data();
  }
  if (u.has_tunnel_error()) {
    return "error " + std::to_string(u.tunnel_error().request_id()) + " " +
           u.tunnel_error().message();
  }
  return "pong " + std::to_string(u.pong());
}

// What a request's task finds when it asks to queue its next answer.
enum class Task { goes, waits, stopped };
const char* const task_words[] = {"goes", "waits", "stopped"};

Task task_of(rt::Runtime& rt, tunnel::Deliveries deliveries, std::uint64_t id) {
  auto ask = [](tunnel::Deliveries d, std::uint64_t id) -> asio::awaitable<Task> {
    auto clear = [](tunnel::Deliveries d, std::uint64_t id) -> asio::awaitable<void> {
      co_await d.clear(id);
    };
    auto a_while = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    try {
      co_return co_await rt::run_unless(clear(d, id), a_while()) ? Task::goes : Task::waits;
    } catch (const std::exception&) {
      co_return Task::stopped;
    }
  };
  return rt.block_on(ask(std::move(deliveries), id));
}

// One step: a message routed while a stream is current ("route <stream> <message>", then the
// verdict and, when sent, the message as sent, with the stream it goes on when that is another
// one, and whether that stream's writes are to end); a renewal ("renew <stream>", and whether
// it carries requests still going); the end of a renewed stream's writes ("writes-end
// <stream>"); a stream's end ("end <stream> ok|failed|cut", with what it handed back and what
// comes back to route again); or what request 1's task finds when it asks to queue its next
// answer ("task", then "goes", "waits" or "stopped").
struct Step {
  std::string action;
  std::vector<std::string> given;     // the stream's unsent messages, for an end
  std::vector<std::string> expected;  // "send <message>", "held", "dropped"; or what comes back
};

struct Case {
  const char* label;
  std::vector<Step> steps;
};

TEST(TunnelRoutes, KeepEachRequestsAnswersInOrderOrEndItWithAnError) {
  const Case cases[] = {
      {"a request on one stream passes untouched",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 data 1 ab", {}, {"send data 1 ab"}},
        {"route 1 pong 5", {}, {"send pong 5"}},
        {"route 1 end 1", {}, {"send end 1"}},
        {"end 1 ok", {}, {}},
        {"task", {}, {"goes"}}}},
      {"a renewed stream takes its requests' answers, and nothing more after their last",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 head 2", {}, {"send head 2"}},
        {"route 1 end 2", {}, {"send end 2"}},
        {"renew 1", {}, {"carries"}},
        {"route 2 data 1 a", {}, {"send on 1 data 1 a"}},
        {"route 2 pong 5", {}, {"send pong 5"}},
        {"route 2 head 3", {}, {"send head 3"}},
        {"task", {}, {"goes"}},
        {"route 2 end 1", {}, {"send on 1 end 1", "its writes end"}},
        {"route 2 end 3", {}, {"send end 3"}}}},
      {"a renewed stream that carries nothing takes nothing",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 end 1", {}, {"send end 1"}},
        {"renew 1", {}, {"carries nothing"}}}},
      {"once its writes ended, answers wait for the renewed stream, and go on after its OK",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 data 1 a", {}, {"send data 1 a"}},
        {"renew 1", {}, {"carries"}},
        {"writes-end 1", {}, {}},
        {"route 2 data 1 b", {}, {"held"}},
        {"route 2 pong 5", {}, {"send pong 5"}},
        {"route 2 data 1 c", {}, {"held"}},
        {"end 1 ok", {"pong 6"}, {"pong 6", "data 1 b", "data 1 c"}},
        {"route 2 data 1 b", {}, {"send data 1 b"}},
        {"route 2 data 1 c", {}, {"send data 1 c"}},
        {"route 2 data 1 d", {}, {"send data 1 d"}},
        {"task", {}, {"goes"}}}},
      {"its task waits meanwhile",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 2 data 1 b", {}, {"held"}},
        {"task", {}, {"waits"}}}},
      {"what the renewed stream never wrote goes first",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 data 1 a", {}, {"send data 1 a"}},
        {"route 2 data 1 b", {}, {"held"}},
        {"end 1 ok", {"data 1 a"}, {"data 1 a", "data 1 b"}},
        {"task", {}, {"goes"}}}},
      {"a failed stream ends a request still going: its task stops, its answers are dropped",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 data 1 a", {}, {"send data 1 a"}},
        {"end 1 failed", {"data 1 a", "pong 5"}, {"pong 5"}},
        {"task", {}, {"stopped"}},
        {"route 2 data 1 b", {}, {"dropped"}},
        {"route 2 error 1 stream interrupted", {}, {"send error 1 stream interrupted"}},
        {"route 2 data 1 c", {}, {"send data 1 c"}}}},  // followed no more
      {"its closing chunk, already queued, becomes its TunnelError",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"end 1 failed", {}, {}},
        {"route 2 end 1", {}, {"send error 1 stream interrupted"}}}},
      {"a request whose last answer waited for the failed stream gets its TunnelError there",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 2 data 1 b", {}, {"held"}},
        {"route 2 end 1", {}, {"held"}},
        {"end 1 failed", {}, {"error 1 stream interrupted"}},
        {"task", {}, {"goes"}}}},
      {"so does one whose closing chunk the failed stream never wrote",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 end 1", {}, {"send end 1"}},
        {"end 1 failed", {"end 1"}, {"error 1 stream interrupted"}},
        {"task", {}, {"goes"}}}},
      {"and one it finished, whose closing chunk the server may not have read",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 end 1", {}, {"send end 1"}},
        {"end 1 failed", {}, {"error 1 stream interrupted"}},
        {"task", {}, {"goes"}}}},
      {"the TunnelError made for it is sent once, whatever fails next",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 1 end 1", {}, {"send end 1"}},
        {"end 1 failed", {}, {"error 1 stream interrupted"}},
        {"route 2 error 1 stream interrupted", {}, {"send error 1 stream interrupted"}},
        {"end 2 failed", {}, {}}}},
      {"a renewed stream cut a lifetime after its writes ended: finished ones stand",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"renew 1", {}, {"carries"}},
        {"route 2 end 1", {}, {"send on 1 end 1", "its writes end"}},
        {"end 1 cut", {}, {}},
        {"task", {}, {"goes"}}}},
      {"but a request it carried that is still going is over",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"renew 1", {}, {"carries"}},
        {"writes-end 1", {}, {}},
        {"end 1 cut", {}, {}},
        {"task", {}, {"stopped"}}}},
      {"a renewed stream that fails ends the requests it carries",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"renew 1", {}, {"carries"}},
        {"route 2 data 1 a", {}, {"send on 1 data 1 a"}},
        {"end 1 failed", {"data 1 a"}, {}},
        {"task", {}, {"stopped"}},
        {"route 2 data 1 b", {}, {"dropped"}},
        {"route 2 end 1", {}, {"send error 1 stream interrupted"}}}},
      {"a request's own error is what it ends with",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 2 error 1 no answer", {}, {"held"}},
        {"end 1 failed", {}, {"error 1 no answer"}},
        {"task", {}, {"goes"}}}},
      {"a refusal alone is never split and comes back whole",
       {{"route 1 error 1 too many", {}, {"send error 1 too many"}},
        {"end 1 failed", {"error 1 too many"}, {"error 1 too many"}},
        {"route 2 error 1 too many", {}, {"send error 1 too many"}},
        {"end 2 failed", {}, {}},  // once written, never repeated
        {"task", {}, {"goes"}}}},
      {"another stream's failure leaves a request alone",
       {{"route 1 head 1", {}, {"send head 1"}},
        {"route 2 data 1 b", {}, {"held"}},
        {"end 2 failed", {}, {}},
        {"end 1 ok", {}, {"data 1 b"}},
        {"task", {}, {"goes"}}}},
  };
  rt::Runtime rt;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    tunnel::Deliveries deliveries;
    TunnelRoutes routes(deliveries);
    for (const auto& step : k.steps) {
      SCOPED_TRACE(step.action);
      std::istringstream in(step.action);
      std::string verb, rest;
      StreamId stream = 0;
      in >> verb >> stream;
      std::getline(in >> std::ws, rest);
      std::vector<std::string> got;
      if (verb == "task") {
        got.push_back(task_words[static_cast<int>(task_of(rt, deliveries, 1))]);
      } else if (verb == "renew") {
        got.push_back(routes.renewed(stream) ? "carries" : "carries nothing");
      } else if (verb == "writes-end") {
        routes.writes_ended(stream);
      } else if (verb == "route") {
        auto u = message(rest);
        const auto r = routes.route(u, stream);
        if (r.verdict == Verdict::send) {
          const std::string on = r.stream == stream ? "" : "on " + std::to_string(r.stream) + " ";
          got.push_back("send " + on + text_of(u));
          if (routes.handed(r)) got.push_back("its writes end");
        } else {
          got.push_back(r.verdict == Verdict::held ? "held" : "dropped");
        }
      } else {
        std::deque<pb::ClientUpdate> unsent;
        for (const auto& m : step.given) unsent.push_back(message(m));
        const auto ending = rest == "ok"       ? StreamEnding::server_ok
                            : rest == "failed" ? StreamEnding::failed
                                               : StreamEnding::cut;
        for (const auto& u : routes.stream_ended(stream, ending, std::move(unsent))) {
          got.push_back(text_of(u));
        }
      }
      EXPECT_EQ(got, step.expected);
    }
  }
}

// ---- through a session -----------------------------------------------------------------------

constexpr std::uint64_t request_id = 1;

char pattern_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// One tunnelled body as the server reads it, in the order read over every stream; only sizes
// are kept.
struct Body {
  std::mutex mu;
  std::uint64_t bytes = 0;
  bool in_order = true;
  int ends = 0;
  std::vector<std::string> errors;
  bool after_end = false;  // anything of the request after its end or error

  void take(pb::ClientUpdate& u) {
    std::lock_guard lock(mu);
    if (u.has_tunnel_response_chunk() && u.tunnel_response_chunk().request_id() == request_id) {
      auto* chunk = u.mutable_tunnel_response_chunk();
      after_end |= ends > 0 || !errors.empty();
      for (const char c : chunk->data()) in_order &= c == pattern_byte(bytes++);
      ends += chunk->end() ? 1 : 0;
      chunk->clear_data();
    } else if (u.has_tunnel_error() && u.tunnel_error().request_id() == request_id) {
      after_end |= ends > 0 || !errors.empty();
      errors.push_back(u.tunnel_error().message());
    }
  }
  bool over() {
    std::lock_guard lock(mu);
    return ends > 0 || !errors.empty();
  }
  std::uint64_t received() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

enum class Fault { unavailable, reset, renewal, renewal_kept_open };

struct FaultCase {
  const char* label;
  Fault fault;
  std::uint64_t size;
  const char* outcome;  // "whole", "error" or "either"
};

// A stream that fails while a slow reader still has megabytes of the body on their way, or a
// renewal at such a time: the viewer gets the whole body, in order, with one closing chunk, or
// a TunnelError and no closing chunk after a hole.
TEST(TunnelRoutes, ABodyAcrossAFailedOrRenewedStreamArrivesWholeOrEndsWithAnError) {
  constexpr std::uint64_t mb = 1 << 20;
  const FaultCase cases[] = {
      {"server ends the stream: unavailable, 5 MB", Fault::unavailable, 5 * mb, "error"},
      {"server ends the stream: unavailable, 50 MB", Fault::unavailable, 50 * mb, "error"},
      {"connection reset, 5 MB", Fault::reset, 5 * mb, "error"},
      {"connection reset, 50 MB", Fault::reset, 50 * mb, "error"},
      {"renewal, 5 MB", Fault::renewal, 5 * mb, "whole"},
      {"renewal, 50 MB", Fault::renewal, 50 * mb, "whole"},
      {"renewal, a server that keeps its side open, 5 MB", Fault::renewal_kept_open, 5 * mb,
       "either"},
      {"renewal, a server that keeps its side open, 50 MB", Fault::renewal_kept_open, 50 * mb,
       "either"},
  };
  // One buffer from which any run of 64 KiB at any offset is cut.
  std::string source(65536 + 251, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern_byte(i);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Body body;
    testing::FakeRestServer local;
    local.script(
        "GET", "/big",
        {testing::FakeReply{.raw = [&](const std::function<bool(std::string_view)>& write) {
          if (!write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n")) {
            return;
          }
          for (std::uint64_t at = 0; at < k.size; at += 65536) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, k.size - at));
            if (!write(std::string_view(source).substr(at % 251, n))) return;
          }
        }}});
    // A slow reader with megabytes of window: much of what the session wrote is on its way.
    testing::FakeSessionServer server(testing::FakeServerOptions{
        .read_pause = 150ms,
        .receive_window = 4 << 20,
        .keep_open = k.fault == Fault::renewal_kept_open,
        .on_receive = [&](pb::ClientUpdate& u) { body.take(u); },
    });
    testing::TcpRelay relay(server.port());
    rt::Runtime rt;
    auto options = testing::session_options(server);
    options.origin = relay.url();
    options.tunnel_ports = {static_cast<std::uint16_t>(local.port())};
    const bool renewing = k.fault == Fault::renewal || k.fault == Fault::renewal_kept_open;
    // Renewals far enough apart that a renewed stream, read at full speed once the reader
    // catches up, has drained before the next renewal would cut it, on a busy machine too.
    options.timings.lifetime = renewing ? 2s : 60s;
    auto c = rt.block_on(Controller::create(options));
    testing::RunningSession session(rt, c);
    ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty(); }, 30s));

    pb::ServerUpdate request;
    request.mutable_tunnel_request()->set_request_id(request_id);
    request.mutable_tunnel_request()->set_port(static_cast<std::uint32_t>(local.port()));
    request.mutable_tunnel_request()->set_method("GET");
    request.mutable_tunnel_request()->set_uri("/big");
    server.send(0, request);
    // The limits of the waits below are guards against a hung session, not timings.
    if (renewing) {
      ASSERT_TRUE(server.wait_until([](const auto& s) { return s.size() >= 2; }, 60s));
    } else {
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (body.received() < mb && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_GE(body.received(), mb);
      if (k.fault == Fault::unavailable) {
        server.finish(0, grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
      } else {
        relay.reset_existing();
      }
    }
    // The rest at full speed.
    server.set_read_pause(0us);
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!body.over() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    session.stop();

    std::lock_guard lock(body.mu);
    EXPECT_TRUE(body.in_order);
    EXPECT_FALSE(body.after_end);
    EXPECT_LE(body.ends + body.errors.size(), 1u);
    const bool whole = body.ends == 1 && body.bytes == k.size;
    const bool error = body.errors.size() == 1 && body.ends == 0;
    EXPECT_TRUE(whole || error) << "bytes " << body.bytes << ", ends " << body.ends << ", errors "
                                << body.errors.size();
    if (std::string(k.outcome) == "whole") {
      EXPECT_TRUE(whole);
    }
    if (std::string(k.outcome) == "error") {
      ASSERT_TRUE(error);
      EXPECT_EQ(body.errors[0], tunnel::interrupted);
    }
  }
}

// A download that outlives several renewals against a server that keeps every call open until
// the client ends it: the request stays on the stream it started on, which keeps taking its
// answers, and arrives whole. The longest pause between two of its answers is recorded (the
// measure of an answer held back at a renewal), not asserted.
TEST(TunnelRoutes, ADownloadAcrossRenewalsOfAServerThatKeepsCallsOpenArrivesWhole) {
  constexpr std::uint64_t size = 20 << 20;
  constexpr std::size_t piece = 65536;
  constexpr auto per_piece = std::chrono::microseconds(16000);  // 4 MiB/s
  std::string source(piece + 251, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern_byte(i);
  testing::FakeRestServer local;
  local.script(
      "GET", "/paced",
      {testing::FakeReply{.raw = [&](const std::function<bool(std::string_view)>& write) {
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) {
          return;
        }
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t at = 0; at < size; at += piece) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at));
          if (!write(std::string_view(source).substr(at % 251, n))) return;
          next += per_piece;
          std::this_thread::sleep_until(next);
        }
      }}});
  Body body;
  std::mutex gap_mu;
  std::optional<std::chrono::steady_clock::time_point> last_answer;
  std::chrono::steady_clock::duration longest_pause{};
  testing::FakeSessionServer server(testing::FakeServerOptions{
      .keep_open = true,
      .on_receive =
          [&](pb::ClientUpdate& u) {
            if (u.has_tunnel_response_head() || u.has_tunnel_response_chunk()) {
              std::lock_guard lock(gap_mu);
              const auto now = std::chrono::steady_clock::now();
              if (last_answer) longest_pause = std::max(longest_pause, now - *last_answer);
              last_answer = now;
            }
            body.take(u);
          },
  });
  rt::Runtime rt;
  auto options = testing::session_options(server);
  options.tunnel_ports = {static_cast<std::uint16_t>(local.port())};
  options.timings.lifetime = 2s;
  auto c = rt.block_on(Controller::create(options));
  testing::RunningSession session(rt, c);
  // The limits of the waits below are guards against a hung session, not timings.
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.size() >= 2; }, 60s));
  const std::size_t first = server.stream_count() - 1;
  // Half way into that stream's lifetime: three renewals come before five seconds of body end.
  std::this_thread::sleep_for(1s);

  pb::ServerUpdate request;
  request.mutable_tunnel_request()->set_request_id(request_id);
  request.mutable_tunnel_request()->set_port(static_cast<std::uint32_t>(local.port()));
  request.mutable_tunnel_request()->set_method("GET");
  request.mutable_tunnel_request()->set_uri("/paced");
  server.send(first, request);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!body.over() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t renewals = server.stream_count() - 1 - first;
  session.stop();

  std::lock_guard lock(body.mu);
  EXPECT_TRUE(body.in_order);
  EXPECT_FALSE(body.after_end);
  EXPECT_TRUE(body.errors.empty()) << body.errors.front();
  EXPECT_EQ(body.ends, 1);
  EXPECT_EQ(body.bytes, size);
  EXPECT_GE(renewals, 2u);  // five seconds of body against a two-second lifetime
  const auto pause_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(longest_pause).count();
  RecordProperty("renewals", static_cast<int>(renewals));
  RecordProperty("longest_pause_ms", static_cast<int>(pause_ms));
  std::printf("download across %zu renewals: longest pause between answers %lld ms\n", renewals,
              static_cast<long long>(pause_ms));
}

}  // namespace
}  // namespace velto::controller

// Tunnelled HTTP requests against a local HTTP server on 127.0.0.1: what reaches it, what the
// viewer gets back, and what is refused before anything connects.
#include "tunnel/forward.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "rt/runtime.hpp"
#include "support/fake_rest_server.hpp"
#include "support/loopback.hpp"

namespace velto::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeReply;
using testing::FakeRestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Write = std::function<bool(std::string_view)>;

// Every tunnel_request carries this id, and record checks that each answer echoes it.
constexpr std::uint64_t request_id = 42;

// Bytes of every value, NUL and high bytes among them.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // Byte i is (i * 31 + seed) % 251, so values run from 0 to 250; with seed 1 the first bytes are
  // 1, 32, 63. Since 31 and 251 share no factor, each run of 251 consecutive bytes holds every one
  // of those values.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

// Builds a response head: the status line with reason phrase X, one line per header, then the
// blank line that ends the head. With no headers this is just HTTP/1.1 200 X followed by two
// CRLFs.
std::string head_lines(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// Wraps a writer function as a reply, so a test controls every byte the fake server sends; the
// endless replies below stop when its bool result is false.
FakeReply raw(std::function<void(const Write&)> fn) {
  FakeReply reply;
  reply.raw = std::move(fn);
  return reply;
}

// A reply framed by Content-Length, or in chunks of 10000 bytes with a trailer.
FakeReply reply_with(const std::string& body, bool chunked, Headers headers = {}) {
  // headers is captured by copy and the lambda is mutable, so the framing header is appended to
  // the copy. A 65537-byte chunked body goes out as six chunks of 10000 (hex 2710) and one of
  // 5537, then the zero chunk and a trailer.
  return raw([=](const Write& write) mutable {
    if (!chunked) {
      headers.emplace_back("Content-Length", std::to_string(body.size()));
      write(head_lines(200, headers) + body);
      return;
    }
    headers.emplace_back("Transfer-Encoding", "chunked");
    std::string out = head_lines(200, headers);
    for (std::size_t at = 0; at < body.size(); at += 10000) {
      const std::string piece = body.substr(at, 10000);
      out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    // X-Trailer follows the last chunk; the round-trip test expects it to be absent from the head
    // the viewer gets.
    write(out + "0\r\nX-Trailer: t\r\n\r\n");
  });
}

pb::TunnelRequest tunnel_request(std::uint32_t port, std::string method, std::string uri,
                                 const Headers& headers = {}, std::string body = {}) {
  pb::TunnelRequest r;
  r.set_request_id(request_id);
  r.set_port(port);
  r.set_method(std::move(method));
  r.set_uri(std::move(uri));
  // Headers go into the request's map, so a repeated name keeps only its last value.
  for (const auto& [name, value] : headers) (*r.mutable_headers())[name] = value;
  r.set_body(std::move(body));
  return r;
}

// What the viewer got for one request.
struct Exchange {
  std::vector<std::string> events;  // "head", "data", "end", "error", in order
  std::optional<pb::TunnelResponseHead> head;
  std::string body;
  // Largest single data chunk, compared against chunk_limit.
  std::size_t largest_chunk = 0;
  std::string error;

  // Requires head to be set; a header that is missing reads as the text <absent>.
  std::string header(const std::string& name) const {
    const auto it = head->headers().find(name);
    return it == head->headers().end() ? "<absent>" : it->second;
  }
};

// Records the answers and checks their order: a head first, data, then one end or one error.
void record(Exchange& ex, const pb::ClientUpdate& u) {
  // Once end or error has been recorded the exchange is over, and any later message fails the
  // test.
  const bool finished =
      !ex.events.empty() && (ex.events.back() == "end" || ex.events.back() == "error");
  EXPECT_FALSE(finished) << "an answer after the last one";
  switch (u.client_message_case()) {
    case pb::ClientUpdate::kTunnelResponseHead:
      EXPECT_EQ(u.tunnel_response_head().request_id(), request_id);
      EXPECT_TRUE(ex.events.empty()) << "a head after other answers";
      ex.head = u.tunnel_response_head();
      ex.events.emplace_back("head");
      break;
    case pb::ClientUpdate::kTunnelResponseChunk: {
      const auto& c = u.tunnel_response_chunk();
      EXPECT_EQ(c.request_id(), request_id);
      EXPECT_TRUE(ex.head) << "a chunk before the head";
      if (c.end()) {
        // An end chunk carries no data and a data chunk is never empty, so the end always arrives
        // as its own message.
        EXPECT_TRUE(c.data().empty());
        ex.events.emplace_back("end");
      } else {
        EXPECT_FALSE(c.data().empty()) << "an empty chunk that does not end the body";
        ex.body += c.data();
        ex.largest_chunk = std::max(ex.largest_chunk, c.data().size());
        // Consecutive data chunks merge into one event, so a body of any size shows as a single
        // data entry between head and end.
        if (ex.events.empty() || ex.events.back() != "data") ex.events.emplace_back("data");
      }
      break;
    }
    case pb::ClientUpdate::kTunnelError:
      EXPECT_EQ(u.tunnel_error().request_id(), request_id);
      ex.error = u.tunnel_error().message();
      ex.events.emplace_back("error");
      break;
    default:
      // Any other message kind fails the test rather than being ignored.
      ADD_FAILURE() << "unexpected message " << u.ShortDebugString();
  }
}

// Forwarding to the approved `ports`, each request on a strand as the controller runs it.
struct Tunnel {
  // Each Tunnel has its own approved list, its own Forwarding built from limits, and its own
  // runtime. rt is declared last, so it is destroyed before forwarding and ports.
  explicit Tunnel(std::vector<std::uint16_t> approved_ports, ForwardLimits limits = {})
      : ports(std::make_shared<ApprovedPorts>()), forwarding(std::make_shared<Forwarding>(limits)) {
    ports->ports = std::move(approved_ports);
  }

  Exchange exchange(pb::TunnelRequest r) {
    auto run = [this](pb::TunnelRequest r) -> asio::awaitable<Exchange> {
      auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(64);
      // Each request gets a fresh strand and is spawned detached. The loop reads until recv
      // returns empty; tx was moved into the handler, so this coroutine keeps no sender of its
      // own.
      const auto strand = asio::make_strand(co_await asio::this_coro::executor);
      asio::co_spawn(strand, handle_tunnel_request(std::move(r), ports, forwarding, std::move(tx)),
                     asio::detached);
      Exchange ex;
      while (auto u = co_await rx.recv()) record(ex, *u);
      co_return ex;
    };
    // Blocks the calling thread until the whole exchange has been gathered.
    return rt.block_on(run(std::move(r)));
  }

  std::future<Exchange> start(pb::TunnelRequest r) {
    // Runs exchange on a thread of its own, so a test can keep several requests in flight on the
    // one runtime and collect each one later through its future.
    return std::async(std::launch::async, [this, r = std::move(r)] { return exchange(r); });
  }

  std::shared_ptr<ApprovedPorts> ports;
  std::shared_ptr<Forwarding> forwarding;
  rt::Runtime rt;
};

std::uint16_t port_of(const FakeRestServer& server) {
  // Narrowed for the approved list, which holds 16-bit ports.
  return static_cast<std::uint16_t>(server.port());
}

using Events = std::vector<std::string>;

TEST(TunnelForward, RoundTripsCarryMethodHeadersAndBodiesOfEverySize) {
  struct Case {
    const char* name;
    const char* method;
    std::size_t request_body;
    bool chunked_reply;
    std::size_t reply_body;
  };
  // Body sizes of 0, 65536 and 65537 go in both directions, and each reply is either length-framed
  // or chunked. Every case gets a fresh server and Tunnel.
  for (const Case& c : {
           Case{"GET, empty length-framed reply", "GET", 0, false, 0},
           Case{"GET, chunked 65536", "GET", 0, true, 65536},
           Case{"POST 65536, length-framed 65537", "POST", 65536, false, 65537},
           Case{"POST 65537, chunked 65537", "POST", 65537, true, 65537},
           Case{"PUT 65537, length-framed 65536", "PUT", 65537, false, 65536},
           Case{"POST empty, chunked empty", "POST", 0, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    FakeRestServer server;
    const std::string reply = pattern(c.reply_body, 1);
    // X-Reply lets the test see a header from the server reach the viewer.
    server.script(c.method, "/echo", {reply_with(reply, c.chunked_reply, {{"X-Reply", "yes"}})});
    Tunnel tunnel({port_of(server)});
    const std::string body = pattern(c.request_body, 2);
    const Exchange ex = tunnel.exchange(
        tunnel_request(port_of(server), c.method, "/echo?x=1", {{"X-Test", "v"}}, body));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/echo?x=1");
    EXPECT_EQ(seen[0].header("x-test"), "v");
    EXPECT_TRUE(seen[0].body == body) << seen[0].body.size();
    // The request reaches the server with a Content-Length equal to the body it carries. It has
    // none when the body is empty, as in the GET cases.
    if (c.request_body > 0) {
      EXPECT_EQ(seen[0].header("content-length"), std::to_string(c.request_body));
    } else {
      EXPECT_EQ(seen[0].header("content-length"), std::nullopt);
    }

    // An empty reply body gives no data event, only head then end.
    const Events events = c.reply_body > 0 ? Events{"head", "data", "end"} : Events{"head", "end"};
    EXPECT_EQ(ex.events, events);
    EXPECT_EQ(ex.head->status(), 200u);
    EXPECT_EQ(ex.header("x-reply"), "yes");
    // Framing headers and the trailer are absent from what the viewer gets, whichever framing the
    // server used.
    EXPECT_EQ(ex.header("content-length"), "<absent>");
    EXPECT_EQ(ex.header("transfer-encoding"), "<absent>");
    EXPECT_EQ(ex.header("x-trailer"), "<absent>");
    EXPECT_TRUE(ex.body == reply) << ex.body.size();
    // However the server framed its reply, no data message is larger than chunk_limit.
    EXPECT_LE(ex.largest_chunk, chunk_limit);
  }
}

TEST(TunnelForward, HeadersReachTheLocalServerWithItsOwnHostAndTheBodysLength) {
  FakeRestServer server;
  server.script("POST", "/form", {reply_with("ok", false)});
  Tunnel tunnel({port_of(server)});
  // The viewer sends Host, Connection, Accept-Encoding, Transfer-Encoding and Content-Length, yet
  // of the headers it sends only Cookie arrives unchanged.
  const Exchange ex = tunnel.exchange(tunnel_request(port_of(server), "POST", "/form",
                                                     {{"Host", "evil.example"},
                                                      {"CONNECTION", "close"},
                                                      {"Accept-Encoding", "gzip"},
                                                      {"transfer-encoding", "chunked"},
                                                      {"Content-Length", "999"},
                                                      {"Cookie", "a=1"}},
                                                     "abc"));
  EXPECT_EQ(ex.events, (Events{"head", "data", "end"}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  std::ranges::sort(names);
  // Exactly three headers reach the server. Names are compared after sorting, and the raw head is
  // printed on failure.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "cookie", "host"})) << seen[0].head;
  EXPECT_EQ(seen[0].header("host"), host);
  // Content-Length comes from the 3-byte body abc, not from the 999 the viewer claimed.
  EXPECT_EQ(seen[0].header("content-length"), "3");
  EXPECT_EQ(seen[0].header("cookie"), "a=1");
  EXPECT_EQ(seen[0].body, "abc");
}

TEST(TunnelForward, TargetsAndMethodsArriveAsTheViewerWroteThem) {
  struct Case {
    const char* method;
    const char* uri;
    const char* target;
  };
  // A lowercase method stays lowercase. A target that is only a query gets the path / put in
  // front. The fragment after # is dropped before sending.
  for (const Case& c : {Case{"get", "/lower", "/lower"}, Case{"GET", "?q=1", "/?q=1"},
                        Case{"PATCH", "/p?a=b#frag", "/p?a=b"}}) {
    SCOPED_TRACE(c.uri);
    FakeRestServer server;
    const std::string target = c.target;
    // The fake server is scripted on the path alone, which is the target up to its ?; for /p?a=b
    // that is /p.
    server.script(c.method, target.substr(0, target.find('?')), {reply_with("", false)});
    Tunnel tunnel({port_of(server)});
    EXPECT_EQ(tunnel.exchange(tunnel_request(port_of(server), c.method, c.uri)).events,
              (Events{"head", "end"}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
  }
}

TEST(TunnelForward, ARedirectIsPassedBackNotFollowed) {
  FakeRestServer server;
  server.script("GET", "/old", {FakeReply{302, "", 0ms, {{"Location", "/new"}}, {}}});
  // The server would answer /new with 200 if it were asked.
  server.script("GET", "/new", {FakeReply{200, "followed", 0ms, {}, {}}});
  Tunnel tunnel({port_of(server)});
  const Exchange ex = tunnel.exchange(tunnel_request(port_of(server), "GET", "/old"));
  EXPECT_EQ(ex.events, (Events{"head", "end"}));
  EXPECT_EQ(ex.head->status(), 302u);
  EXPECT_EQ(ex.header("location"), "/new");
  // One connection and one request show that the Location was never followed.
  EXPECT_EQ(server.settled_connections(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TunnelForward, InterimAnswersAreSkippedForTheRealOne) {
  FakeRestServer server;
  server.script(
      "POST", "/up", {raw([](const Write& write) {
        // Both interim answers, 100 and 103, arrive on the one connection before the final 201.
        write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
              head_lines(201, {{"Content-Length", "4"}}) + "done");
      })});
  Tunnel tunnel({port_of(server)});
  const Exchange ex = tunnel.exchange(
      tunnel_request(port_of(server), "POST", "/up", {{"Expect", "100-continue"}}, "data"));
  EXPECT_EQ(ex.events, (Events{"head", "data", "end"}));
  EXPECT_EQ(ex.head->status(), 201u);
  // Headers of an interim answer, Link here, do not carry over into the final head.
  EXPECT_EQ(ex.header("link"), "<absent>");
  EXPECT_EQ(ex.body, "done");
}

TEST(TunnelForward, ACompressedBodyPassesThroughUndecoded) {
  // gzip of "hello through the tunnel"
  const std::string gz =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x28\xc9\x28\xca\x2f\x4d"
      "\xcf\x00\xd2\xa9\x0a\x25\xa5\x79\x79\xa9\x39\x00\x5d\x81\x13\x34\x18\x00\x00\x00"s;
  FakeRestServer server;
  server.script(
      "GET", "/z",
      {reply_with(gz, false, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}})});
  Tunnel tunnel({port_of(server)});
  const Exchange ex = tunnel.exchange(
      tunnel_request(port_of(server), "GET", "/z", {{"Accept-Encoding", "gzip, br"}}));
  EXPECT_EQ(ex.events, (Events{"head", "data", "end"}));
  // The viewer gets the compressed bytes unchanged, although Content-Encoding is not in the head
  // it receives.
  EXPECT_TRUE(ex.body == gz);
  EXPECT_EQ(ex.header("content-type"), "text/plain");
  EXPECT_EQ(ex.header("content-encoding"), "<absent>");
  ASSERT_EQ(server.requests().size(), 1u);
  // The viewer's Accept-Encoding is not passed on to the local server.
  EXPECT_EQ(server.requests()[0].header("accept-encoding"), std::nullopt);
}

TEST(TunnelForward, RefusedRequestsConnectNowhere) {
  FakeRestServer server;
  server.script("GET", "/x", {reply_with("reached", false)});
  const std::uint32_t port = port_of(server);
  struct Case {
    pb::TunnelRequest request;
    std::string error;
  };
  // port + 65536 has the same low 16 bits as the approved port, yet it is refused and the error
  // names the full number. A target beginning with @, a CR LF inside a header value and a method
  // containing a space are each refused as well.
  const std::vector<Case> cases = {
      {tunnel_request(port + 1, "GET", "/x"), fmt::format("port {} is not approved", port + 1)},
      {tunnel_request(port + 65536, "GET", "/x"),
       fmt::format("port {} is not approved", port + 65536)},
      {tunnel_request(0, "GET", "/x"), "port 0 is not approved"},
      {tunnel_request(port, "GET", "@evil.example/x"), "invalid request target: @evil.example/x"},
      {tunnel_request(port, "GET", "/x", {{"X-Evil", "a\r\nHost: evil.example"}}),
       "invalid header value for X-Evil"},
      {tunnel_request(port, "GE T", "/x"), "invalid HTTP method: GE T"},
  };
  // One Tunnel approves only the server's port and serves every case; after them all, the server
  // has had no connection.
  Tunnel tunnel({static_cast<std::uint16_t>(port)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Exchange ex = tunnel.exchange(c.request);
    EXPECT_EQ(ex.events, Events{"error"});
    EXPECT_EQ(ex.error, c.error);
  }
  EXPECT_EQ(server.settled_connections(), 0u);
}

TEST(TunnelForward, NothingListeningGivesAnErrorWithoutAHead) {
  // RefusingPort gives a port where connecting fails. The error comes without a head and begins
  // with the address that was tried.
  const testing::RefusingPort nobody;
  const auto port = static_cast<std::uint16_t>(nobody.port());
  Tunnel tunnel({port});
  const Exchange ex = tunnel.exchange(tunnel_request(port, "GET", "/"));
  EXPECT_EQ(ex.events, Events{"error"});
  EXPECT_TRUE(ex.error.starts_with(fmt::format("connecting to 127.0.0.1:{}: ", port))) << ex.error;
}

TEST(TunnelForward, ABodyCutShortEndsWithAnErrorNotACompleteBody) {
  struct Case {
    const char* name;
    std::string written;  // everything the server sends before it closes
  };
  const std::string part = pattern(30000, 3);
  for (const Case& c : {
           // The server promises 100000 bytes but sends 30000 and closes. In the chunked case the
           // chunk-size line reads 186a0, which is 100000 in hex.
           Case{"length-framed", head_lines(200, {{"Content-Length", "100000"}}) + part},
           Case{"chunked", head_lines(200, {{"Transfer-Encoding", "chunked"}}) +
                               fmt::format("{:x}\r\n", 100000) + part},
       }) {
    SCOPED_TRACE(c.name);
    FakeRestServer server;
    server.script("GET", "/big", {raw([&](const Write& write) { write(c.written); })});
    Tunnel tunnel({port_of(server)});
    const Exchange ex = tunnel.exchange(tunnel_request(port_of(server), "GET", "/big"));
    // The 30000 bytes that did arrive are delivered, then an error instead of end, so the viewer
    // can tell that the body is incomplete.
    EXPECT_EQ(ex.events, (Events{"head", "data", "error"}));
    EXPECT_TRUE(ex.body == part) << ex.body.size();
    EXPECT_TRUE(
        ex.error.starts_with(fmt::format("reading the body from 127.0.0.1:{}: ", server.port())))
        << ex.error;
  }
}

TEST(TunnelForward, AServerThatStallsIsGivenUpAfterTheIdleTimeout) {
  struct Case {
    const char* name;
    std::string written;  // before the server stalls
    Events events;
    const char* doing;
  };
  for (const Case& c : {
           // Before the head nothing is written, so the viewer gets only an error. Inside the body
           // the head announces 10 bytes and only 5 are sent, so the viewer gets head, data, then
           // error.
           Case{"before the head", "", {"error"}, "reading the answer of"},
           Case{"inside the body",
                head_lines(200, {{"Content-Length", "10"}}) + "12345",
                {"head", "data", "error"},
                "reading the body from"},
       }) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    // The server holds its connection open until release, for at most 120 s. release is set after
    // the exchange returns, so the server's thread can finish.
    std::shared_future<void> released = release.get_future().share();
    FakeRestServer server;
    server.script("GET", "/slow", {raw([&](const Write& write) {
                    if (!c.written.empty()) write(c.written);
                    released.wait_for(120s);
                  })});
    // Long enough for what the server writes at once to arrive on a busy machine too.
    Tunnel tunnel({port_of(server)}, ForwardLimits{.idle_timeout = 1s});
    const Exchange ex = tunnel.exchange(tunnel_request(port_of(server), "GET", "/slow"));
    release.set_value();
    EXPECT_EQ(ex.events, c.events);
    // The 1 s idle timeout is reported as 1000 ms, after the step that stalled and the address.
    EXPECT_EQ(ex.error,
              fmt::format("{} 127.0.0.1:{}: no progress within 1000 ms", c.doing, server.port()));
  }
}

TEST(TunnelForward, RequestsBeyondTheRunningAndWaitingLimitsAreRefused) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeRestServer server;
  server.script("GET", "/hold", {raw([&](const Write& write) {
                  released.wait_for(120s);
                  write(head_lines(200, {{"Content-Length", "2"}}) + "ok");
                })});
  // One request may run and one may wait. A ten-minute slot_wait keeps the waiting request from
  // giving up during the test.
  Tunnel tunnel(
      {port_of(server)},
      ForwardLimits{.max_running = 1, .max_waiting = 1, .slot_wait = std::chrono::minutes(10)});
  auto first = tunnel.start(tunnel_request(port_of(server), "GET", "/hold"));
  // Waits until the first request has reached the server and holds the only running slot.
  ASSERT_EQ(server.wait_for_requests(1).size(), 1u);
  auto second = tunnel.start(tunnel_request(port_of(server), "GET", "/hold"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // admitted counts running and waiting requests; a count of 2 means the second is now queued
  // behind the first.
  while (tunnel.forwarding->admitted.held() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // A third request finds both places taken and is refused at once instead of being queued.
  const Exchange third = tunnel.exchange(tunnel_request(port_of(server), "GET", "/hold"));
  EXPECT_EQ(third.events, Events{"error"});
  EXPECT_EQ(third.error, "too many tunnel requests at once");
  // The second waits for the first's slot: it has not connected yet.
  EXPECT_EQ(server.settled_connections(), 1u);

  // Once released, the first answers and its slot passes to the second; both complete with the
  // same reply.
  release.set_value();
  for (auto* f : {&first, &second}) {
    const Exchange ex = f->get();
    EXPECT_EQ(ex.events, (Events{"head", "data", "end"}));
    EXPECT_EQ(ex.body, "ok");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// A request's body counts against the session's budget from its arrival until the local
// server has taken it, not while the request waits for the answer.
TEST(TunnelForward, BodiesCountAgainstTheBudgetUntilTheLocalServerHasThem) {
  constexpr std::size_t body = 16 << 20;  // more than the socket buffers take unread
  struct Case {
    const char* name;
    bool server_reads;
    const char* second;  // what the second request meets
  };
  // When the server reads nothing, the first body stays in the socket buffers and stays counted,
  // so the second is refused. When the server reads everything, the first body is released and the
  // second is admitted, then times out waiting for an answer.
  for (const Case& c : {
           Case{"local server reads nothing", false, "too many tunnel requests at once"},
           Case{"local server reads and never answers", true, "reading the answer of"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer* server_ptr = nullptr;
    // Runs once per accepted connection. It either drains everything or reads nothing, then holds
    // the connection until the server stops; server_ptr lets it reach the server that is still
    // being constructed.
    testing::LoopbackServer server("never-answering server", [&](int fd) {
      if (c.server_reads) {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
      server_ptr->wait_for_stop();
    });
    // Set before the first request is sent.
    server_ptr = &server;
    const auto port = static_cast<std::uint16_t>(server.port());
    // The first request's write stalls for this long before it fails: the second must meet its
    // body still counted, on a busy machine too.
    Tunnel tunnel({port}, ForwardLimits{.idle_timeout = 3s, .body_budget = body + body / 4});
    // The budget is 16 MiB + 4 MiB = 20 MiB. One 16 MiB body fits, but two (32 MiB) do not, so the
    // second request is refused only while the first is still counted.
    auto first = tunnel.start(tunnel_request(port, "POST", "/up", {}, std::string(body, 'a')));
    auto& bodies = tunnel.forwarding->bodies;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (bodies.held() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // The first body must be counted as exactly its 16 MiB.
    ASSERT_EQ(bodies.held(), body);
    if (c.server_reads) {
      // Written whole: the body counts no more while the answer is awaited.
      while (bodies.held() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(bodies.held(), 0u);
    }
    const Exchange second =
        tunnel.exchange(tunnel_request(port, "POST", "/up", {}, std::string(body, 'b')));
    EXPECT_EQ(second.events, Events{"error"});
    EXPECT_TRUE(second.error.starts_with(c.second)) << second.error;
    EXPECT_EQ(first.get().events, Events{"error"});  // the idle timeout
    // Both requests have ended, so nothing is left counted against the budget.
    EXPECT_EQ(bodies.held(), 0u);
  }
}

TEST(TunnelForward, ARequestThatGetsNoSlotInTimeIsRefusedWhileEndlessAnswersHoldThemAll) {
  // Endless answers, as server-sent events are: a heartbeat every 50 ms until released. One of
  // them ends first, to free its slot; the others end together at the close.
  std::promise<void> release_one;
  std::promise<void> release_all;
  const std::shared_future<void> one_released = release_one.get_future().share();
  const std::shared_future<void> all_released = release_all.get_future().share();
  // Each endless reply sends a chunked head, then a 6-byte chunk (beat plus two newlines) every 50
  // ms until its future is ready. A failed write ends it early.
  const auto endless = [](std::shared_future<void> released) {
    return raw([released](const Write& write) {
      if (!write(head_lines(200, {{"Transfer-Encoding", "chunked"}}))) return;
      while (released.wait_for(50ms) != std::future_status::ready) {
        if (!write("6\r\nbeat\n\n\r\n")) return;
      }
      write("0\r\n\r\n");
    });
  };
  FakeRestServer server;
  // The two scripted /events replies are freed by release_one and release_all respectively.
  server.script("GET", "/events", {endless(one_released), endless(all_released)});
  server.script("GET", "/page", {reply_with("page", false)});
  // Only slot_wait is changed: a request waits at most 300 ms for a slot.
  const ForwardLimits limits{.slot_wait = 300ms};
  Tunnel tunnel({port_of(server)}, limits);

  std::vector<std::future<Exchange>> streams;
  // One endless stream per running slot, so every slot is taken.
  for (std::size_t i = 0; i < limits.max_running; ++i) {
    streams.push_back(tunnel.start(tunnel_request(port_of(server), "GET", "/events")));
  }
  // Every stream has sent its request: every slot is held.
  EXPECT_EQ(server.wait_for_requests(limits.max_running).size(), limits.max_running);

  auto refused = tunnel.start(tunnel_request(port_of(server), "GET", "/page"));
  // /page must be refused once its 300 ms slot wait runs out; the 30 s bound only keeps a hung
  // request from hanging the test.
  const bool answered = refused.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a request still waits for a slot held by an endless answer";
  if (answered) {
    const Exchange ex = refused.get();
    EXPECT_EQ(ex.events, Events{"error"});
    EXPECT_EQ(ex.error, "too many tunnel requests at once");
  }

  // One stream ends: its slot serves the next request.
  release_one.set_value();
  // Polls every stream without blocking and reports whether any has finished.
  const auto ended_first = [&streams] {
    for (auto& s : streams) {
      if (s.wait_for(0s) == std::future_status::ready) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended_first() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // With a slot now free, /page goes through.
  const Exchange page = tunnel.exchange(tunnel_request(port_of(server), "GET", "/page"));
  EXPECT_EQ(page.events, (Events{"head", "data", "end"}));
  EXPECT_EQ(page.body, "page");

  // The remaining streams end together. Each got its head, at least one heartbeat and a clean end.
  release_all.set_value();
  for (auto& s : streams) {
    const Exchange ex = s.get();
    EXPECT_EQ(ex.events, (Events{"head", "data", "end"}));
    EXPECT_TRUE(ex.body.starts_with("beat\n\n")) << ex.body;
  }
}

}  // namespace
}  // namespace velto::tunnel

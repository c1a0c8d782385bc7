/*
 * Tests http::send, the client built on libcurl. They cover what a reply carries, how the URL and
 * query reach the wire, header checks, time-outs and cancellation, plain http only to loopback,
 * proxies taken from the environment, the three redirect policies, body limits and streaming
 * sinks, URL redaction in errors, and TLS checks against a CA file. FakeRestServer and
 * StreamingHttpServer record each request or shape each reply, so tests can check what actually
 * crossed the wire. Failures are compared as message text through error_of, mostly in the form
 * "METHOD url: cause", with the query stripped and secrets masked. post_json and the late loading
 * of libcurl get tests of their own.
 */
#include "transport/http.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/streaming_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fake_server.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velto::testing::error_of;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;
using velto::testing::ScopedEnv;
using velto::testing::StreamedBody;
using velto::testing::StreamingHttpServer;
using velto::testing::TempDir;
using velto::testing::TestCa;
using velto::testing::TlsFront;
using velto::transport::http::Method;
using velto::transport::http::Redirects;
using velto::transport::http::Request;
namespace http = velto::transport::http;

// The reason phrase comes from the status code, and a code with no known phrase reads "<unknown
// status code>". Header lookup ignores letter case. Content-Type is not among the scripted
// headers, so it comes from the fake server. success() holds only for 2xx, so 299 counts and 418
// does not.
TEST(RestClient, ReturnsStatusReasonHeadersAndBodyOfAnyReply) {
  FakeRestServer server;
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
        Case{418, "418 I'm a teapot"}, Case{299, "299 <unknown status code>"}}) {
    server.script("GET", "/s",
                  {{c.status, "body " + std::to_string(c.status), {}, {{"X-A", "1"}}}});
    const auto reply = http::send({.url = server.origin() + "/s"});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.status_text(), c.reason);
    EXPECT_EQ(reply.body, "body " + std::to_string(c.status));
    EXPECT_EQ(reply.header("x-a"), "1");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.success(), c.status / 100 == 2) << c.status;
  }
}

TEST(RestClient, SendsUrlVerbatimWithHeadersQueryAndBody) {
  FakeRestServer server;
  // The script keys on the doubled and trailing slashes, so the path must arrive unnormalised.
  server.script("POST", "//api/x/", {{201, "{}"}});
  const auto reply = http::send({
      .method = Method::Post,
      .url = server.origin() + "//api/x/?keep=1",
      .query = {{"code", "a b&c=d#\xc3\xa9*-._~"}},
      .headers = {{"X-Velto-Token", "key-1"},
                  {"X-Velto-Device-Token", ""},
                  {"Content-Type", "application/json"}},
      .body = R"({"a":1})",
  });
  EXPECT_EQ(reply.status, 201);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  // Query pairs are joined to the URL's own query with &. The value is form-encoded: a space
  // becomes +, while &, =, # and bytes above 0x7F are percent-encoded. ~ becomes %7E, and *, -, .
  // and _ pass through unchanged.
  EXPECT_EQ(log[0].target, "//api/x/?keep=1&code=a+b%26c%3Dd%23%C3%A9*-._%7E");
  EXPECT_EQ(log[0].header("x-velto-token"), "key-1");
  // An empty value is still sent as a present, empty header.
  EXPECT_EQ(log[0].header("x-velto-device-token"), "");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  // With no Expect header, the body goes out without waiting for a 100-continue.
  EXPECT_EQ(log[0].header("expect"), std::nullopt);
  // No compression is asked for unless the caller wants it.
  EXPECT_EQ(log[0].header("accept-encoding"), std::nullopt);
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST(RestClient, BodylessPostCarriesNoContentType) {
  FakeRestServer server;
  server.script("POST", "/p", {{200, ""}});
  http::send({.method = Method::Post, .url = server.origin() + "/p"});
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("content-type"), std::nullopt);
  // An empty POST still declares Content-Length 0.
  EXPECT_EQ(log[0].header("content-length"), "0");
}

TEST(RestClient, CompressedBodyIsKeptAsSentUnlessDecompressionIsAsked) {
  FakeRestServer server;
  server.script("GET", "/z", {{200, "not inflated", {}, {{"Content-Encoding", "gzip"}}}});
  EXPECT_EQ(http::send({.url = server.origin() + "/z"}).body, "not inflated");
  // A gzip label over plain text cannot be inflated. Asking for decompression therefore fails, and
  // the error carries the method and URL.
  EXPECT_THAT(error_of([&] { http::send({.url = server.origin() + "/z", .decompress = true}); }),
              HasSubstr("GET " + server.origin() + "/z: "));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("accept-encoding"), std::nullopt);
  EXPECT_THAT(log[1].header("accept-encoding").value_or(""), HasSubstr("gzip"));
}

TEST(RestClient, ExpectSuccessNamesStatusButNotQuery) {
  FakeRestServer server;
  server.script("GET", "/q", {{503, "down"}});
  const auto reply =
      http::send({.url = server.origin() + "/q", .query = {{"device_code", "secret-code"}}});
  const std::string err = error_of([&] { http::expect_success(reply); });
  // The message gives the status and reason phrase, but the URL in it leaves out the query that
  // held device_code.
  EXPECT_EQ(err, "HTTP server error (503 Service Unavailable) for url (" + server.origin() + "/q)");
}

TEST(RestClient, TotalTimeOutEndsTheCall) {
  FakeRestServer server;
  // The reply is held back 20 seconds, far beyond the 200 ms total time-out.
  server.script("GET", "/slow", {{200, "late", std::chrono::seconds(20)}});
  const std::string err = error_of([&] {
    http::send({.url = server.origin() + "/slow?device_code=secret",
                .total_timeout = std::chrono::milliseconds(200)});
  });
  EXPECT_THAT(err, HasSubstr("GET " + server.origin() + "/slow: "));
  EXPECT_THAT(err, HasSubstr("timed out"));
  EXPECT_THAT(err, Not(HasSubstr("secret")));
}

TEST(RestClient, StopTokenCancelsAWaitingCall) {
  FakeRestServer server;
  server.script("GET", "/slow", {{200, "late", std::chrono::seconds(20)}});
  std::stop_source stop;
  // The stopper waits until the server has the request, so the stop lands while send waits for the
  // reply, not before it starts.
  std::thread stopper([&] {
    server.wait_for_requests(1);
    stop.request_stop();
  });
  const std::string err =
      error_of([&] { http::send({.url = server.origin() + "/slow"}, stop.get_token()); });
  stopper.join();
  EXPECT_THAT(err, HasSubstr("request cancelled"));
}

TEST(RestClient, TransportFailureNamesMethodAndUrl) {
  const velto::testing::RefusingPort nobody;
  const std::string url = nobody.url() + "/x";
  const std::string err = error_of([&] { http::send({.method = Method::Post, .url = url}); });
  EXPECT_THAT(err, HasSubstr("POST " + url + ": "));
}

TEST(RestClient, PlainHttpOnlyToLoopbackHosts) {
  // Hosts that only look near loopback are refused like any remote host.
  for (const std::string url : {"http://example.invalid/x", "http://127.0.0.2/",
                                "http://localhost.example/", "http://10.0.0.1/"}) {
    EXPECT_THAT(error_of([&] { http::send({.url = url}); }), HasSubstr("refusing plain http"))
        << url;
  }
  EXPECT_THAT(error_of([] { http::send({.url = "file:///etc/passwd"}); }),
              HasSubstr("GET file:///etc/passwd: refusing the URL scheme file"));
  FakeRestServer server;
  server.script("GET", "/ok", {{200, "near"}});
  const std::string localhost = "http://localhost:" + std::to_string(server.port()) + "/ok";
  // localhost by name counts as loopback for plain http.
  EXPECT_EQ(http::send({.url = localhost}).body, "near");
}

TEST(RestClient, EnvironmentProxiesServeAllButLoopback) {
  FakeRestServer proxy;
  FakeRestServer server;
  server.script("GET", "/direct", {{200, "direct"}});
  const ScopedEnv http_proxy("http_proxy", proxy.origin());
  const ScopedEnv https_proxy("https_proxy", proxy.origin());
  // Both spellings of no_proxy are unset, so only the client's own loopback rule can keep a
  // request off the proxy.
  const ScopedEnv no_proxy("no_proxy", std::nullopt);
  const ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  EXPECT_EQ(http::send({.url = server.origin() + "/direct"}).body, "direct");
  EXPECT_TRUE(proxy.requests().empty());

  // The fake proxy refuses the tunnel; asking it is what counts.
  EXPECT_THAT(error_of([] { http::send({.url = "https://example.invalid/x"}); }),
              HasSubstr("GET https://example.invalid/x: "));
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, "example.invalid:443");
}

TEST(RestClient, RedirectsOffReturnTheRedirect) {
  FakeRestServer server;
  server.script("GET", "/r", {{302, "moved", {}, {{"Location", "/elsewhere"}}}});
  // With Redirects::None the 3xx itself is the reply, Location and body included, after a single
  // request.
  const auto reply = http::send({.url = server.origin() + "/r", .redirects = Redirects::None});
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), "/elsewhere");
  EXPECT_EQ(reply.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RestClient, RedirectsFollowedWithinTheOriginOnly) {
  FakeRestServer first;
  FakeRestServer other;
  first.script("POST", "/a", {{307, "", {}, {{"Location", "/b"}}}});
  first.script("POST", "/b", {{303, "", {}, {{"Location", first.origin() + "/c"}}}});
  first.script("GET", "/c", {{200, "done"}});
  const auto reply = http::send({.method = Method::Post,
                                 .url = first.origin() + "/a",
                                 .headers = {{"X-Velto-Token", "key"}},
                                 .body = "{}"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  // reply.url is the URL of the last request in the chain.
  EXPECT_EQ(reply.url, first.origin() + "/c");
  const auto mine = first.requests();
  ASSERT_EQ(mine.size(), 3u);
  // Under the default policy the X-Velto-Token header also goes along on a same-origin hop.
  EXPECT_EQ(mine[1].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(mine[1].body, "{}");
  EXPECT_EQ(mine[1].header("x-velto-token"), "key");
  EXPECT_EQ(mine[2].method, "GET");  // 303 turns it into a GET without body
  EXPECT_EQ(mine[2].body, "");

  // Each target leaves the origin: another port, ftp, file, and localhost by name on the same
  // port. That last one shows the origin compares the host as written, not the address it resolves
  // to.
  const std::string targets[] = {other.origin() + "/c", "ftp://127.0.0.1/x", "file:///etc/passwd",
                                 "http://localhost:" + std::to_string(first.port()) + "/c"};
  for (const std::string& target : targets) {
    first.script("GET", "/away", {{302, "", {}, {{"Location", target}}}});
    const std::string err = error_of([&] {
      http::send({.url = first.origin() + "/away", .headers = {{"X-Velto-Token", "key"}}});
    });
    EXPECT_THAT(err, HasSubstr("refusing to follow a redirect to ")) << target;
    EXPECT_THAT(err, HasSubstr("another origin")) << target;
  }
  // The refusal comes before any request, so nothing ever reached other.
  EXPECT_TRUE(other.requests().empty());
}

// A download served from elsewhere: followed to another origin, where nothing of the first
// request's own goes (its headers, a body), and never to a URL this client may not fetch.
TEST(RestClient, RedirectsToAnyOriginTakeNothingOfTheFirstRequestAlong) {
  FakeRestServer first;
  FakeRestServer other;
  // The chain goes first, then other (query kept), then back to first.
  first.script("GET", "/a", {{302, "", {}, {{"Location", other.origin() + "/b?sig=1"}}}});
  other.script("GET", "/b", {{307, "", {}, {{"Location", first.origin() + "/c"}}}});
  first.script("GET", "/c", {{200, "done"}});
  const auto reply = http::send({.url = first.origin() + "/a",
                                 .headers = {{"X-Velto-Token", "key"}},
                                 .redirects = Redirects::AnyOrigin});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.url, first.origin() + "/c");
  const auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].target, "/b?sig=1");
  // Headers are dropped on the hop to another origin and sent again once the chain returns to the
  // first origin.
  EXPECT_EQ(there[0].header("x-velto-token"), std::nullopt);
  const auto back = first.requests();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].header("x-velto-token"), "key");  // its own origin again

  // Even AnyOrigin refuses plain http to a non-loopback host, as well as ftp and file URLs.
  struct Case {
    std::string target;
    std::string error;
  } refused[] = {
      {"http://example.invalid/x", "refusing plain http to example.invalid"},
      {"ftp://127.0.0.1/x", "refusing the URL scheme ftp"},
      {"file:///etc/passwd", "refusing the URL scheme file"},
  };
  for (const Case& c : refused) {
    first.script("GET", "/away", {{302, "", {}, {{"Location", c.target}}}});
    EXPECT_THAT(error_of([&] {
                  http::send({.url = first.origin() + "/away", .redirects = Redirects::AnyOrigin});
                }),
                HasSubstr(c.error))
        << c.target;
  }
  // A body is the first origin's too.
  first.script("POST", "/post", {{307, "", {}, {{"Location", other.origin() + "/b"}}}});
  EXPECT_THAT(
      error_of([&] {
        http::send({.method = Method::Post,
                    .url = first.origin() + "/post",
                    .body = "{}",
                    .redirects = Redirects::AnyOrigin});
      }),
      HasSubstr("refusing to follow a redirect to " + other.origin() + "/b, another origin"));
  // The only request other ever got is from the GET chain above; the POST was refused before
  // sending.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(RestClient, OnlyTheLastReplysBodyIsTakenAfterRedirects) {
  FakeRestServer server;
  // Redirect bodies are thrown away: neither the sink nor reply.body gets them.
  server.script("GET", "/a", {{302, "<html>302 Found</html>", {}, {{"Location", "/b"}}}});
  server.script("GET", "/b", {{307, std::string(300, 'x'), {}, {{"Location", "/c"}}}});
  server.script("GET", "/c", {{200, "DATA"}});
  std::string streamed;
  const auto to_sink = http::send(
      {.url = server.origin() + "/a", .sink = [&](std::string_view chunk) { streamed += chunk; }});
  EXPECT_EQ(to_sink.status, 200);
  EXPECT_EQ(streamed, "DATA");
  EXPECT_EQ(http::send({.url = server.origin() + "/a"}).body, "DATA");

  // Each reply's body is bounded on its own: a redirect's may not run on without end either.
  std::string nothing;
  const std::string err = error_of([&] {
    // With a limit of 100, the 22-byte body of /a passes, but the 300 bytes of /b exceed it. The
    // error therefore names /b, and the sink gets nothing because /c is never reached.
    http::send({.url = server.origin() + "/a",
                .sink = [&](std::string_view chunk) { nothing += chunk; },
                .body_limit = 100});
  });
  EXPECT_EQ(err, "GET " + server.origin() + "/b: the reply body exceeds the limit of 100 bytes");
  EXPECT_EQ(nothing, "");
}

TEST(RestClient, RedirectLoopEnds) {
  FakeRestServer server;
  server.script("GET", "/loop", {{302, "", {}, {{"Location", "/loop"}}}});
  EXPECT_THAT(error_of([&] { http::send({.url = server.origin() + "/loop"}); }),
              HasSubstr("too many redirects"));
  // The first request plus ten followed redirects make 11 requests before "too many redirects".
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(RestClient, RejectsLineBreaksInHeaders) {
  FakeRestServer server;
  // A line break in a value or a name could add a header of its own. Both are refused before
  // anything is sent.
  EXPECT_THAT(error_of([&] {
                http::send({.url = server.origin() + "/",
                            .headers = {{"X-Velto-Token", "k\r\nX-Evil: 1"}}});
              }),
              HasSubstr("line break"));
  EXPECT_THAT(error_of([&] {
                http::send({.url = server.origin() + "/", .headers = {{"X-Evil: 1\r\nA", "b"}}});
              }),
              HasSubstr("not a valid header name"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(RestClient, ReplyHeadersAreBounded) {
  FakeRestServer server;
  std::vector<std::pair<std::string, std::string>> many;
  // 300 small headers are enough to pass the client's bound on reply headers.
  for (int i = 0; i < 300; ++i) many.emplace_back("X-H" + std::to_string(i), "v");
  server.script("GET", "/h", {{200, "", {}, many}});
  EXPECT_THAT(error_of([&] { http::send({.url = server.origin() + "/h"}); }),
              HasSubstr("the reply headers exceed"));
}

TEST(RestClient, RedactsQueryUserInfoAndSecretSegments) {
  struct Case {
    std::string url;
    std::string shown;
  };
  for (const Case& c : {
           // The query, the fragment and the user info are dropped. A path segment equal to a
           // listed secret becomes ***, while a segment that only contains it (atok) stays.
           // Control bytes are shown as \x escapes.
           Case{"https://h/api/s/sess/download/tok?x=1#f", "https://h/api/s/sess/download/***"},
           Case{"https://user:pw@h:8/tok/", "https://h:8/***/"},
           Case{"https://h/tokens/atok", "https://h/tokens/atok"},
           Case{"https://h/a\x1b[31m", "https://h/a\\x1b[31m"},
       }) {
    EXPECT_EQ(http::redact_url(c.url, {"tok"}), c.shown) << c.url;
  }
}

TEST(Download, FailedDownloadNamesTheUrlWithItsTokenRedacted) {
  FakeRestServer server;
  server.script("GET", "/api/s/sess/download/tok-SECRET", {{200, "more than four bytes"}});
  const std::string err = error_of([&] {
    // The listed secret is masked in the error's URL. A 4-byte limit makes the 200 reply fail.
    http::send({.url = server.origin() + "/api/s/sess/download/tok-SECRET",
                .secrets = {"tok-SECRET"},
                .body_limit = 4});
  });
  EXPECT_EQ(err, "GET " + server.origin() +
                     "/api/s/sess/download/***: the reply body exceeds the limit of 4 bytes");
}

TEST(Download, FiftyMegabytesReachAFileWithFlatMemory) {
  constexpr std::uint64_t size = 50ull * 1024 * 1024;
  StreamingHttpServer server({.size = size});
  TempDir dir;
  const auto path = dir / "download";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Resident memory in KiB, read while the body flows.
  auto rss_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // The line reads like "VmRSS:   1234 kB". stol skips the leading spaces and stops at " kB".
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const long before = rss_kib();
  long peak = before;
  std::uint64_t seen = 0;
  const http::BodySink to_file = http::fd_sink(fd);
  const auto reply = http::send({.url = server.origin() + "/big",
                                 .sink =
                                     [&](std::string_view chunk) {
                                       to_file(chunk);
                                       // True once per MiB crossed. With 16384-byte chunks,
                                       // 1040384 + 16384 = 1056768, whose remainder after 1 MiB is
                                       // 8192, below 16384, so RSS is sampled.
                                       if ((seen += chunk.size()) % (1 << 20) < chunk.size()) {
                                         peak = std::max(peak, rss_kib());
                                       }
                                     },
                                 .body_limit = size,
                                 .total_timeout = std::nullopt});
  ::close(fd);
  EXPECT_EQ(reply.status, 200);
  // With a sink, the body goes only to the sink and reply.body stays empty.
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_LT(peak - before, 10 * 1024) << "KiB of resident memory grew";
}

TEST(Download, BodyPastTheCapStopsWithAnError) {
  // All four mixes of a declared length and sink versus buffer are tried. Each must stop at 256
  // KiB (262144 bytes) of a 1 MiB body, and the sink never gets more than the cap.
  for (const bool declared : {true, false}) {
    for (const bool streamed : {true, false}) {
      StreamingHttpServer server({.size = 1 << 20, .declare_length = declared});
      std::uint64_t got = 0;
      Request request{.url = server.origin() + "/big", .body_limit = 256 * 1024};
      if (streamed) request.sink = [&](std::string_view chunk) { got += chunk.size(); };
      const std::string err = error_of([&] { http::send(request); });
      EXPECT_EQ(err,
                "GET " + server.origin() + "/big: the reply body exceeds the limit of 262144 bytes")
          << declared << streamed;
      EXPECT_LE(got, 256u * 1024);
    }
  }
}

TEST(Download, StalledServerFailsOnTheIdleTimeOut) {
  // The server sends 64 KiB and then stalls. The total time-out is off, so only the 300 ms idle
  // time-out can end the call.
  StreamingHttpServer server({.size = 1 << 20, .stall_after = 64 * 1024});
  const std::string err = error_of([&] {
    http::send({.url = server.origin() + "/big",
                .sink = [](std::string_view) {},
                .body_limit = 1 << 20,
                .idle_timeout = std::chrono::milliseconds(300),
                .total_timeout = std::nullopt});
  });
  EXPECT_THAT(err, HasSubstr("nothing received for 300 ms (idle time-out)"));
}

TEST(Download, SinkErrorEndsTheTransfer) {
  StreamingHttpServer server({.size = 1 << 20});
  int calls = 0;
  const std::string err = error_of([&] {
    http::send({.url = server.origin() + "/big",
                .sink =
                    [&](std::string_view) {
                      ++calls;
                      throw velto::Error("disk full");
                    },
                .body_limit = 1 << 20});
  });
  EXPECT_EQ(err, "GET " + server.origin() + "/big: disk full");
  // A single call shows that no chunk reaches the sink after it throws.
  EXPECT_EQ(calls, 1);
}

// Members initialise in declaration order, so ca and dir exist before ca_file writes the CA's PEM
// into dir. Each test puts TlsFront over the plain backend.
class Tls : public ::testing::Test {
 protected:
  TestCa ca{"velto test CA"};
  TempDir dir;
  std::string ca_file = ca.write_pem(dir / "ca.pem");
  FakeRestServer backend;
};

TEST_F(Tls, OnlyTheTrustedUnexpiredCertificateForTheHostIsAccepted) {
  backend.script("GET", "/x", {{200, "secure"}});
  TestCa stranger("another CA");
  using std::chrono::hours;
  struct Case {
    const char* name;
    velto::testing::TestCert cert;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"trusted", ca.issue({"127.0.0.1", "localhost"}), ""},
      {"another CA", stranger.issue({"127.0.0.1"}), "unable to get local issuer certificate"},
      {"expired", ca.issue({"127.0.0.1"}, -hours(48), -hours(24)), "certificate has expired"},
      {"other host", ca.issue({"other.example"}), "subject name"},
  };
  for (const Case& c : cases) {
    TlsFront front(backend.port(), c.cert);
    const Request request{.url = front.origin() + "/x", .ca_file = ca_file};
    if (c.error.empty()) {
      EXPECT_EQ(http::send(request).body, "secure") << c.name;
    } else {
      const std::string err = error_of([&] { http::send(request); });
      EXPECT_THAT(err, HasSubstr("GET " + front.origin() + "/x: ")) << c.name;
      EXPECT_THAT(err, HasSubstr(c.error)) << c.name;
    }
  }
  // Only the trusted case reached the backend; every other case failed at the TLS handshake.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(Tls, SystemTrustDoesNotCoverTheTestAuthority) {
  TlsFront front(backend.port(), ca.issue({"127.0.0.1"}));
  // Without ca_file only the system roots are trusted, and they do not include the test CA.
  EXPECT_THAT(error_of([&] { http::send({.url = front.origin() + "/x"}); }),
              HasSubstr("certificate"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Tls, RedirectStaysOnHttpsWithinTheOrigin) {
  TlsFront front(backend.port(), ca.issue({"127.0.0.1"}));
  backend.script("GET", "/in", {{302, "", {}, {{"Location", "/there"}}}});
  backend.script("GET", "/there", {{200, "arrived"}});
  // /down points at the backend's plain http origin, which differs from the front's https origin.
  backend.script("GET", "/down", {{302, "", {}, {{"Location", backend.origin() + "/there"}}}});
  EXPECT_EQ(http::send({.url = front.origin() + "/in", .ca_file = ca_file}).body, "arrived");
  const std::string err =
      error_of([&] { http::send({.url = front.origin() + "/down", .ca_file = ca_file}); });
  EXPECT_THAT(err, HasSubstr("refusing to follow a redirect to " + backend.origin() +
                             "/there, another origin"));
  // /in, /there and /down make three requests; the refused hop sent none.
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST_F(Tls, RedirectsToAnyOriginStayOnHttps) {
  FakeRestServer elsewhere;
  TlsFront front(backend.port(), ca.issue({"127.0.0.1"}));
  TlsFront cdn(elsewhere.port(), ca.issue({"127.0.0.1"}));
  elsewhere.script("GET", "/blob", {{200, "bytes"}});
  backend.script("GET", "/dl", {{302, "", {}, {{"Location", cdn.origin() + "/blob"}}}});
  backend.script("GET", "/down", {{302, "", {}, {{"Location", elsewhere.origin() + "/blob"}}}});
  const auto reply = http::send(
      {.url = front.origin() + "/dl", .redirects = Redirects::AnyOrigin, .ca_file = ca_file});
  EXPECT_EQ(reply.body, "bytes");
  EXPECT_EQ(reply.url, cdn.origin() + "/blob");
  // Plain http, even to this machine, is never where https leads.
  EXPECT_THAT(
      error_of([&] {
        http::send({.url = front.origin() + "/down",
                    .redirects = Redirects::AnyOrigin,
                    .ca_file = ca_file});
      }),
      HasSubstr("refusing to follow a redirect from https to " + elsewhere.origin() + "/blob"));
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST(PostJson, PostsTheBodyWithItsHeaderAndReportsSuccess) {
  FakeRestServer server;
  server.script("POST", "/crash", {{200, ""}, {500, ""}});
  // A limit that a busy machine keeps far from, for the one that must succeed.
  EXPECT_TRUE(http::post_json(server.origin() + "/crash", "X-Auth: key=1", R"({"a":1})",
                              std::chrono::seconds(30)));
  EXPECT_FALSE(
      http::post_json(server.origin() + "/crash", "X-Auth: key=1", "{}", std::chrono::seconds(5)));
  EXPECT_FALSE(
      http::post_json("http://example.invalid/crash", "X-Auth: k", "{}", std::chrono::seconds(5)));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("x-auth"), "key=1");
  // post_json adds the JSON Content-Type header itself.
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

// libcurl and the libraries it brings stay out of a process until its first request. Checked
// in a fresh process (the test binary run again), so no earlier test's request counts.
TEST(CurlLoading, LibcurlIsMappedOnlyOnceARequestIsMade) {
  // Looks for a mapped path containing /libcurl in this process's memory map.
  const auto curl_mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/libcurl") != std::string::npos) return true;
    }
    return false;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (curl_mapped()) {
          std::fprintf(stderr, "mapped before the first request\n");
          // _Exit skips destructors and atexit handlers, so the exit code is exactly the one this
          // block chose.
          std::_Exit(1);
        }
        FakeRestServer server;
        server.script("GET", "/s", {{200, "ok"}});
        if (http::send({.url = server.origin() + "/s"}).body != "ok" || !curl_mapped()) {
          std::fprintf(stderr, "not mapped after a request\n");
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include "transport/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velto::testing::error_of;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;
using velto::transport::http::Method;
using velto::transport::http::Request;

TEST(RestClient, ReturnsStatusReasonAndBodyOfAnyReply) {
  FakeRestServer server;
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
        Case{418, "418 I'm a teapot"}, Case{299, "299 <unknown status code>"}}) {
    server.script("GET", "/s", {{c.status, "body " + std::to_string(c.status)}});
    const auto reply = velto::transport::http::send({.url = server.origin() + "/s"});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.status_text(), c.reason);
    EXPECT_EQ(reply.body, "body " + std::to_string(c.status));
    EXPECT_EQ(reply.success(), c.status / 100 == 2) << c.status;
  }
}

TEST(RestClient, SendsUrlVerbatimWithTokensQueryAndJsonBody) {
  FakeRestServer server;
  server.script("POST", "//api/x/", {{201, "{}"}});
  const auto reply = velto::transport::http::send({
      .method = Method::Post,
      .url = server.origin() + "//api/x/?keep=1",
      .query = {{"code", "a b&c=d#\xc3\xa9*-._~"}},
      .api_key = "key-1",
      .device_token = "",
      .json_body = R"({"a":1})",
  });
  EXPECT_EQ(reply.status, 201);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "//api/x/?keep=1&code=a+b%26c%3Dd%23%C3%A9*-._%7E");
  EXPECT_EQ(log[0].header("x-velto-token"), "key-1");
  EXPECT_EQ(log[0].header("x-velto-device-token"), "");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("expect"), std::nullopt);
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST(RestClient, BodylessPostCarriesNoTokensOrContentType) {
  FakeRestServer server;
  server.script("POST", "/p", {{200, ""}});
  velto::transport::http::send({.method = Method::Post, .url = server.origin() + "/p"});
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("x-velto-token"), std::nullopt);
  EXPECT_EQ(log[0].header("x-velto-device-token"), std::nullopt);
  EXPECT_EQ(log[0].header("content-type"), std::nullopt);
  EXPECT_EQ(log[0].header("content-length"), "0");
}

TEST(RestClient, ExpectSuccessNamesStatusButNotQuery) {
  FakeRestServer server;
  server.script("GET", "/q", {{503, "down"}});
  const auto reply = velto::transport::http::send(
      {.url = server.origin() + "/q", .query = {{"device_code", "secret-code"}}});
  const std::string err = error_of([&] { velto::transport::http::expect_success(reply); });
  EXPECT_EQ(err, "HTTP server error (503 Service Unavailable) for url (" + server.origin() + "/q)");
}

TEST(RestClient, TotalTimeOutEndsTheCall) {
  FakeRestServer server;
  server.script("GET", "/slow", {{200, "late", std::chrono::seconds(20)}});
  const std::string err = error_of([&] {
    velto::transport::http::send({.url = server.origin() + "/slow?device_code=secret",
                                  .timeout = std::chrono::milliseconds(200)});
  });
  EXPECT_THAT(err, HasSubstr("GET " + server.origin() + "/slow: "));
  EXPECT_THAT(err, HasSubstr("timed out"));
  EXPECT_THAT(err, Not(HasSubstr("secret")));
}

TEST(RestClient, StopTokenCancelsAWaitingCall) {
  FakeRestServer server;
  server.script("GET", "/slow", {{200, "late", std::chrono::seconds(20)}});
  std::stop_source stop;
  std::thread stopper([&] {
    server.wait_for_requests(1);
    stop.request_stop();
  });
  const std::string err = error_of(
      [&] { velto::transport::http::send({.url = server.origin() + "/slow"}, stop.get_token()); });
  stopper.join();
  EXPECT_THAT(err, HasSubstr("request cancelled"));
}

TEST(RestClient, TransportFailureNamesMethodAndUrl) {
  int closed_port = 0;
  {
    FakeRestServer gone;
    closed_port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  const std::string err =
      error_of([&] { velto::transport::http::send({.method = Method::Post, .url = url}); });
  EXPECT_THAT(err, HasSubstr("POST " + url + ": "));
}

TEST(RestClient, RefusesUrlsAndRedirectsOutsideHttp) {
  FakeRestServer server;
  for (const std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://h/"}) {
    server.script("GET", "/r", {{302, "", {}, {{"Location", target}}}});
    const std::string err =
        error_of([&] { velto::transport::http::send({.url = server.origin() + "/r"}); });
    EXPECT_THAT(err, HasSubstr("refusing to follow a redirect")) << target;
  }
  EXPECT_THAT(error_of([] { velto::transport::http::send({.url = "file:///etc/passwd"}); }),
              HasSubstr("GET file:///etc/passwd: "));
}

TEST(RestClient, RedirectKeepsTokensOnlyOnTheSameOrigin) {
  FakeRestServer first;
  FakeRestServer other;
  first.script("POST", "/a", {{307, "", {}, {{"Location", "/b"}}}});
  first.script("POST", "/b", {{303, "", {}, {{"Location", other.origin() + "/c"}}}});
  other.script("GET", "/c", {{200, "done"}});
  const auto reply = velto::transport::http::send({.method = Method::Post,
                                                   .url = first.origin() + "/a",
                                                   .api_key = "key",
                                                   .device_token = "dev",
                                                   .json_body = "{}"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.url, other.origin() + "/c");

  const auto mine = first.requests();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(mine[1].body, "{}");
  EXPECT_EQ(mine[1].header("x-velto-token"), "key");
  const auto theirs = other.requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].method, "GET");  // 303 turns it into a GET without body
  EXPECT_EQ(theirs[0].header("x-velto-token"), std::nullopt);
  EXPECT_EQ(theirs[0].header("x-velto-device-token"), std::nullopt);
}

TEST(RestClient, RedirectLoopEnds) {
  FakeRestServer server;
  server.script("GET", "/loop", {{302, "", {}, {{"Location", "/loop"}}}});
  EXPECT_THAT(error_of([&] { velto::transport::http::send({.url = server.origin() + "/loop"}); }),
              HasSubstr("too many redirects"));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(RestClient, RejectsLineBreaksInHeaderValues) {
  FakeRestServer server;
  EXPECT_THAT(
      error_of([&] {
        velto::transport::http::send({.url = server.origin() + "/", .api_key = "k\r\nX-Evil: 1"});
      }),
      HasSubstr("line break"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

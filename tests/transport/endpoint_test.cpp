/*
 * Tests that build_endpoint turns a server URL into a connect target with TLS and loopback flags,
 * and that it refuses malformed URLs, plain http to non-loopback hosts and unknown schemes. It
 * also tests that connect_channel, run to completion through Runtime::block_on, gives each way a
 * connect can fail its own cause text. The fake servers, TLS fronts and test CA all run on this
 * machine. SSL_CERT_FILE is pointed at that CA for the length of a ScopedEnv, so TLS connects in
 * its scope can trust the fronts.
 */
#include "transport/endpoint.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "rt/runtime.hpp"
#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fake_server.hpp"
#include "util/error.hpp"

using namespace velto::transport;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;

// Each case lists the target (host:port, with 443 filled in when an https URL names no port), the
// tls flag and the loopback flag. The scheme matches in any letter case, and the path and query
// are dropped. A host that merely begins with "localhost" gets no loopback flag.
TEST(BuildEndpoint, ParsesSchemesHostsAndPorts) {
  struct Case {
    const char* url;
    const char* target;
    bool tls;
    bool loopback;
  };
  const Case cases[] = {
      {"https://velto.dev", "velto.dev:443", true, false},
      {"https://velto.dev:8443/", "velto.dev:8443", true, false},
      {"HTTPS://velto.dev", "velto.dev:443", true, false},
      {"Https://127.0.0.1", "127.0.0.1:443", true, true},
      {"http://127.0.0.1:50051", "127.0.0.1:50051", false, true},
      {"https://127.3.4.5:1/path?q", "127.3.4.5:1", true, true},
      {"http://localhost:7000", "localhost:7000", false, true},
      {"HTTP://127.0.0.1:7000", "127.0.0.1:7000", false, true},
      {"http://[::1]:9", "[::1]:9", false, true},
      {"https://localhost.example.com:7000", "localhost.example.com:7000", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = build_endpoint(c.url);
    EXPECT_EQ(ep.target, c.target);
    EXPECT_EQ(ep.tls, c.tls);
    EXPECT_EQ(ep.loopback, c.loopback);
  }
  // None of these may pass: no scheme, an empty host, a port above 65535, a port that is not a
  // number, an unclosed IPv6 bracket and user info. ADD_FAILURE is non-fatal, so the loop still
  // checks the inputs after one that was wrongly accepted.
  for (const char* bad : {"velto.dev", "https://", "http://host:99999", "http://host:x",
                          "http://[::1:80", "http://user@host:1"}) {
    SCOPED_TRACE(bad);
    try {
      build_endpoint(bad);
      ADD_FAILURE() << "accepted";
    } catch (const velto::Error& e) {
      EXPECT_NE(std::string(e.what()).find("invalid server URL"), std::string::npos);
    }
  }
}

// The API key and the session's token go in the clear only to this machine, under the rule
// every HTTP call keeps; a mistyped scheme is refused rather than taken for plain text.
TEST(BuildEndpoint, RefusesPlainHttpBeyondLoopbackAndUnknownSchemes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.2:1", "refusing plain http to 127.0.0.2, which is not a loopback host"},
      {"http://localhost.example.com:7000",
       "refusing plain http to localhost.example.com, which is not a loopback host"},
      {"htps://127.0.0.1:1", "refusing the URL scheme htps"},
      {"grpc://server", "refusing the URL scheme grpc"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    // The whole message is compared, so any change of wording in build_endpoint breaks these
    // cases.
    EXPECT_EQ(velto::testing::error_of([&] { build_endpoint(url); }),
              "invalid server URL \"" + std::string(url) + "\": " + why);
  }
}

TEST(Connection, UnreachableServerIsAConnectionError) {
  const velto::testing::RefusingPort nobody;
  Runtime rt;
  try {
    rt.block_on(connect_channel(nobody.url()));
    ADD_FAILURE() << "connected";
  } catch (const velto::Error& e) {
    EXPECT_NE(std::string(e.what()).find("transport error"), std::string::npos) << e.what();
  }
}

// Each way a server can fail to be one is told apart: what to do differs for each.
TEST(Connection, EachWayAConnectFailsIsToldApart) {
  const velto::testing::RefusingPort nobody;
  velto::testing::FakeRestServer web;  // HTTP/1.1
  velto::testing::LoopbackServer hangs_up("hang-up server", [](int) {});
  // Takes the connection and never says a word.
  std::atomic<velto::testing::LoopbackServer*> quiet{nullptr};
  // The handler holds the accepted connection open and sends nothing until the server stops. quiet
  // is atomic because the handler may read it from the server's thread before the pointer is
  // stored. A null pointer makes the handler return at once.
  velto::testing::LoopbackServer silent("silent server", [&quiet](int) {
    if (auto* server = quiet.load()) server->wait_for_stop();
  });
  quiet = &silent;
  FakeSessionServer grpc_server;
  const velto::testing::TestCa ca("connect test CA");
  const velto::testing::TestCert cert = ca.issue({"127.0.0.1"});
  // Both TLS fronts use the certificate the test CA issued for 127.0.0.1. tls_web wraps the
  // HTTP/1.1 server and tls_grpc wraps the session server.
  const velto::testing::TlsFront tls_web(web.port(), cert);
  const velto::testing::TlsFront tls_grpc(grpc_server.port(), cert, true);
  const velto::testing::TempDir dir;
  const velto::testing::ScopedEnv roots("SSL_CERT_FILE", ca.write_pem(dir / "ca.pem").string());
  const std::string local = "127.0.0.1:";
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {nobody.url(), "connection refused"},
      {web.origin(), "the server answered HTTP/1.1, not gRPC"},
      {"https://" + local + std::to_string(web.port()),
       "TLS failed: the server does not speak TLS on this port (it answers in plain text)"},
      {"https://" + local + std::to_string(tls_web.port()),
       "the server does not offer HTTP/2 over TLS, so it is not gRPC"},
      {"http://" + local + std::to_string(tls_grpc.port()),
       "the server speaks TLS on this port: the address should start with https://"},
      {"http://" + local + std::to_string(hangs_up.port()),
       "the server accepted the connection and closed it without answering"},
      {"http://" + local + std::to_string(silent.port()),
       "the server accepted the connection but did not answer (timed out)"},
  };
  // Each attempt waits out gRPC's own connect; they wait side by side.
  std::vector<std::future<std::string>> attempts;
  for (const Case& c : cases) {
    // Each task makes its own Runtime and takes its URL by value. The slow cases, such as the
    // silent server's time-out, then overlap instead of adding up.
    attempts.push_back(std::async(std::launch::async, [url = c.url] {
      Runtime rt;
      return velto::testing::error_of([&] { rt.block_on(connect_channel(url)); });
    }));
  }
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    const std::string error = attempts[i].get();
    EXPECT_THAT(error, ::testing::StartsWith("transport error: cannot connect to "));
    // The cause follows ": " after the address, so it is matched as a substring of the message.
    EXPECT_THAT(error, ::testing::HasSubstr(": " + cases[i].cause)) << error;
  }
  // The same fronts carry a session server's calls.
  Runtime rt;
  // A session server behind a TLS front is reachable over https once the test CA is trusted.
  EXPECT_NO_THROW(rt.block_on(connect_channel(tls_grpc.origin())));
}

// A FIFO, an endless device and a directory given as SSL_CERT_FILE must each end in an ordinary
// connect error, not a hang or an endless read.
TEST(Connection, RootCertificateFileThatIsNoFileCountsAsUnset) {
  const velto::testing::RefusingPort nobody;
  const int port = nobody.port();
  const velto::testing::TempDir dir;
  const std::filesystem::path fifo = dir / "roots.fifo";
  velto::testing::make_fifo(fifo);
  // The FIFO first: were it to hold the connect, the cases after it would never be reached.
  for (const std::filesystem::path& roots :
       {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(roots);
    const velto::testing::ScopedEnv cert_file("SSL_CERT_FILE", roots.string());
    // The attempt runs on another thread, so a hang shows up as a missed 30-second wait instead of
    // blocking the test.
    auto attempt = std::async(std::launch::async, [port] {
      Runtime rt;
      return velto::testing::error_of(
          [&] { rt.block_on(connect_channel("https://127.0.0.1:" + std::to_string(port))); });
    });
    const bool ended = attempt.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A writer that comes and goes ends a read held on the FIFO, so the attempt can finish.
    if (!ended) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    // A hang stops the test here. The FIFO opener above releases any held read first, so the
    // future's destructor can return.
    ASSERT_TRUE(ended);
    EXPECT_THAT(attempt.get(), ::testing::HasSubstr("transport error: cannot connect"));
  }
}

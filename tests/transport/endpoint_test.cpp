#include "transport/endpoint.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "rt/runtime.hpp"
#include "support/error_of.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

using namespace velto::transport;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;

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
    EXPECT_EQ(velto::testing::error_of([&] { build_endpoint(url); }),
              "invalid server URL \"" + std::string(url) + "\": " + why);
  }
}

TEST(Connection, UnreachableServerIsAConnectionError) {
  int port;
  {
    FakeSessionServer gone;
    port = gone.port();
  }
  Runtime rt;
  try {
    rt.block_on(connect_channel("http://127.0.0.1:" + std::to_string(port)));
    ADD_FAILURE() << "connected";
  } catch (const velto::Error& e) {
    EXPECT_NE(std::string(e.what()).find("transport error"), std::string::npos) << e.what();
  }
}

TEST(Connection, RootCertificateFileThatIsNoFileCountsAsUnset) {
  int port;
  {
    FakeSessionServer gone;
    port = gone.port();
  }
  const velto::testing::TempDir dir;
  const std::filesystem::path fifo = dir / "roots.fifo";
  velto::testing::make_fifo(fifo);
  // The FIFO first: were it to hold the connect, the cases after it would never be reached.
  for (const std::filesystem::path& roots :
       {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(roots);
    const velto::testing::ScopedEnv cert_file("SSL_CERT_FILE", roots.string());
    auto attempt = std::async(std::launch::async, [port] {
      Runtime rt;
      return velto::testing::error_of(
          [&] { rt.block_on(connect_channel("https://127.0.0.1:" + std::to_string(port))); });
    });
    const bool ended = attempt.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A writer that comes and goes ends a read held on the FIFO, so the attempt can finish.
    if (!ended) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(ended);
    EXPECT_THAT(attempt.get(), ::testing::HasSubstr("transport error: cannot connect"));
  }
}

#include "app/device_heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/credentials.hpp"
#include "rt/runtime.hpp"
#include "support/fake_rest_server.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "velto_core/constants.hpp"

namespace {

using nlohmann::json;
using velto::HeartbeatTimings;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;
using velto::testing::ScopedEnv;

constexpr HeartbeatTimings fast{.period = std::chrono::milliseconds(20)};

// A stored login for the fake server; every heartbeat is answered with `status`.
class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override { store(server_.origin()); }

  void store(const std::string& server) {
    velto::auth::Credentials{.server = server,
                             .api_key = "stored-key",
                             .email = "me@example.com",
                             .device_id = "dev_stored",
                             .device_token = "device-token"}
        .save();
  }

  // The body of the first heartbeat for which `until` holds (a test failure after 100).
  json body_where(const std::function<bool(const json&)>& until) {
    for (std::size_t n = 1; n <= 100; ++n) {
      const auto requests = server_.wait_for_requests(n);
      if (requests.size() < n) break;
      json body = json::parse(requests[n - 1].body);
      if (until(body)) return body;
    }
    ADD_FAILURE() << "no such heartbeat";
    return {};
  }

  velto::testing::IsolatedHome home_;
  FakeRestServer server_;
};

TEST_F(Heartbeat, FirstBeatCarriesTheLinksAndAClearedCellReportsNoSession) {
  velto::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto heartbeat = velto::start_device_heartbeat(runtime.executor(), server_.origin(), "stored-key",
                                                 "https://v.example/s#w", "https://v.example/s#w",
                                                 "https://v.example/s#a", fast);
  ASSERT_TRUE(heartbeat);

  const auto first = server_.wait_for_requests(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].method, "POST");
  EXPECT_EQ(first[0].path, "/api/devices/heartbeat");
  EXPECT_EQ(first[0].header("x-velto-token"), "stored-key");
  EXPECT_EQ(first[0].header("x-velto-device-token"), "device-token");
  EXPECT_EQ(first[0].header("content-type"), "application/json");
  const json body = json::parse(first[0].body);
  EXPECT_EQ(body["session_url"], "https://v.example/s#w");
  EXPECT_EQ(body["write_url"], "https://v.example/s#w");
  EXPECT_EQ(body["admin_url"], "https://v.example/s#a");
  EXPECT_EQ(body["clear_sessions"], false);
  EXPECT_EQ(body["device_id"], "dev_stored");
  EXPECT_EQ(body["os"], velto_core::target_os);
  EXPECT_EQ(body["remote_access"], true);

  heartbeat->clear_session();
  const json cleared = body_where([](const json& b) { return b["clear_sessions"] == true; });
  EXPECT_TRUE(cleared["session_url"].is_null());
  EXPECT_TRUE(cleared["write_url"].is_null());
  EXPECT_TRUE(cleared["admin_url"].is_null());
}

TEST_F(Heartbeat, ASessionWithoutWriterOrAdminLinkSendsThePlainLinkAndNulls) {
  velto::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto heartbeat = velto::start_session_heartbeat(runtime.executor(), server_.origin(),
                                                  {.link = "https://v.example/s#p"}, fast);
  ASSERT_TRUE(heartbeat);
  const json body = body_where([](const json&) { return true; });
  EXPECT_EQ(body["session_url"], "https://v.example/s#p");
  EXPECT_TRUE(body["write_url"].is_null());
  EXPECT_TRUE(body["admin_url"].is_null());
  EXPECT_EQ(server_.requests()[0].header("x-velto-token"), "stored-key");
}

TEST_F(Heartbeat, AFailedBeatIsLoggedAndTheNextOneStillGoesOut) {
  server_.script("POST", "/api/devices/heartbeat", {{.status = 404}});
  velto::testing::LogCapture log;
  velto::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto heartbeat =
      velto::start_device_heartbeat(runtime.executor(), server_.origin(), "stored-key",
                                    "https://v.example/s", std::nullopt, std::nullopt, fast);
  ASSERT_TRUE(heartbeat);
  // The third beat is sent only after the second one's failure was logged.
  EXPECT_EQ(server_.wait_for_requests(3).size(), 3u);
  EXPECT_GE(log.count("device heartbeat failed status=\"404 Not Found\""), 2u);
}

TEST_F(Heartbeat, OnlyTheStoredServerOrThisMachineGetsTheKey) {
  struct Case {
    std::string stored;
    std::string session;
  } cases[] = {
      {"https://velto.example", "https://other.example"},
      {"https://velto.example", "https://velto.example/"},
      {"https://velto.example", "http://localhost.velto.example"},
      {"http://velto.example", "http://velto.example"},  // never in the clear
  };
  velto::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_FALSE(velto::start_device_heartbeat(runtime.executor(), c.session, "stored-key",
                                               "https://v.example/s", std::nullopt, std::nullopt,
                                               fast))
        << c.session;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Heartbeat, OnlyLinksToThisVeryMachineAreRewrittenForTheTailnetHost) {
  ScopedEnv host("VLX_TS_HOST", "ts.example");
  ScopedEnv port("VLX_PORT", std::nullopt);
  velto::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto heartbeat = velto::start_device_heartbeat(
      runtime.executor(), server_.origin(), "stored-key", "http://localhost:3000/s/a#w",
      "http://127.0.0.1:3000/s/a#w", "http://localhost.evil.example/s/a#a", fast);
  ASSERT_TRUE(heartbeat);
  const json body = body_where([](const json&) { return true; });
  EXPECT_EQ(body["session_url"], "https://ts.example/s/a#w");
  EXPECT_EQ(body["write_url"], "https://ts.example/s/a#w");
  EXPECT_EQ(body["admin_url"], "http://localhost.evil.example/s/a#a");
}

}  // namespace

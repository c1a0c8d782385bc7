/*
 * Tests the JSON bodies a device sends as heartbeats and the two device REST calls against a
 * scripted fake server. Heartbeat bodies are compact with sorted keys, carry the device identity,
 * and give null for missing session links. Both calls must carry the API key and the device token
 * as headers, and put the device id into the path as a single percent-encoded segment. A commands
 * poll that outlasts its time-out raises an error.
 */
#include "auth/device.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_rest_server.hpp"
#include "util/error.hpp"
#include "velto_core/constants.hpp"

namespace {

using velto::auth::DeviceIdentity;
using velto::auth::SessionLinks;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;

// The slash, space and question mark in the id show that it is encoded as one path segment; the
// quotes in the name show JSON escaping.
const DeviceIdentity device{
    .id = "dev/ a?b", .token = "device-token", .name = "Desk \"1\"", .hostname = "desk.local"};

// The identity's part of every body, keys in order after "device_id".
std::string identity_json() {
  // The os value comes from velto_core::target_os, so the expected body follows the platform the
  // tests are built for.
  return R"("device_id":"dev/ a?b","device_name":"Desk \"1\"","hostname":"desk.local","os":")" +
         std::string(velto_core::target_os) + R"(","remote_access":true)";
}

// clear_sessions is false whenever links are given and true only without them. Links missing from
// a session become null, and the bystander body holds the identity alone.
TEST(HeartbeatBody, SortedCompactAndNullWithoutASession) {
  struct Case {
    std::optional<SessionLinks> links;
    std::string before_identity;
    std::string after_identity;
  } cases[] = {
      {SessionLinks{"https://v.example/s#w", "https://v.example/s#w", "https://v.example/s#a"},
       R"({"admin_url":"https://v.example/s#a","clear_sessions":false,)",
       R"(,"session_url":"https://v.example/s#w","write_url":"https://v.example/s#w"})"},
      {SessionLinks{"https://v.example/s#p", std::nullopt, std::nullopt},
       R"({"admin_url":null,"clear_sessions":false,)",
       R"(,"session_url":"https://v.example/s#p","write_url":null})"},
      {std::nullopt, R"({"admin_url":null,"clear_sessions":true,)",
       R"(,"session_url":null,"write_url":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::auth::session_heartbeat_body(device, c.links),
              c.before_identity + identity_json() + c.after_identity);
  }
  EXPECT_EQ(velto::auth::bystand_heartbeat_body(device), "{" + identity_json() + "}");
}

// The heartbeat's status is kept but its body is left unread, hence the empty string despite the
// server sending one.
TEST(DeviceCalls, CarryBothTokensAndTheIdAsOnePathSegment) {
  FakeRestServer server;
  server.script("POST", "/api/devices/heartbeat", {{.status = 201, .body = "ignored"}});
  server.script("GET", "/api/devices/commands/dev%2F%20a%3Fb", {{.body = R"({"command":"x"})"}});

  const auto beat = velto::auth::post_heartbeat(server.origin(), "api-key", device, "{}");
  EXPECT_EQ(beat.status, 201);
  EXPECT_EQ(beat.body, "");  // not read
  const auto poll = velto::auth::poll_device_commands(server.origin(), "api-key", device);
  EXPECT_EQ(poll.body, R"({"command":"x"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].target, "/api/devices/commands/dev%2F%20a%3Fb");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("x-velto-token"), "api-key");
    EXPECT_EQ(request.header("x-velto-device-token"), "device-token");
  }
}

// The reply is delayed 5 s against a 100 ms limit, so the poll must throw velto::Error rather than
// wait.
TEST(DeviceCalls, ACommandsPollGivesUpAfterItsTimeOut) {
  FakeRestServer server;
  server.script("GET", "/api/devices/commands/dev%2F%20a%3Fb",
                {{.body = "{}", .delay = std::chrono::seconds(5)}});
  EXPECT_THROW(velto::auth::poll_device_commands(server.origin(), "k", device, {},
                                                 std::chrono::milliseconds(100)),
               velto::Error);
}

}  // namespace

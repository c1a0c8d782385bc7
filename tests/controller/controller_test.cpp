/*
 * Tests how Controller::create opens a session against a fake server and what it builds from the
 * reply: the fields of the Open request, the main link with its secret, the optional writer and
 * admin links, and the errors it raises on failure. Each test starts from session_options, changes
 * some fields, runs create through Runtime::block_on, and then compares the request the server
 * captured with the returned identity. The last test checks session_environment, which sets an
 * auth secret variable only when a writer link exists.
 */
#include "controller/controller.hpp"

#include <gtest/gtest.h>

#include "support/fake_session_server.hpp"
#include "support/loopback.hpp"
#include "support/session_harness.hpp"
#include "support/viewer.hpp"
#include "transport/status.hpp"
#include "util/hex.hpp"

using namespace velto::controller;
using velto::encrypt::Encrypt;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::link_secrets;
using velto::testing::session_options;
using velto::util::hex_encode;

namespace {

// Derives the auth secret that the Open request carries for a link secret, returned as a string so
// it compares directly with the protobuf bytes fields.
std::string secret_bytes(const std::string& passphrase) {
  const auto s = Encrypt::create(passphrase).auth_secret();
  return std::string(s.begin(), s.end());
}

// The shape of every link secret: exactly fourteen characters, each a letter or a digit. A
// 13-character string, or one containing '-', fails.
bool alphanumeric14(const std::string& s) {
  if (s.size() != 14) return false;
  for (unsigned char ch : s) {
    if (!std::isalnum(ch)) return false;
  }
  return true;
}

}  // namespace

TEST(ControllerCreate, OpenCarriesTheSessionFieldsAndTheLinksMatchTheSecrets) {
  struct Case {
    const char* label;
    bool enable_readers;
    std::vector<std::uint16_t> ports;
    bool no_app;
    std::optional<std::string> api_key;
    bool writer, admin;
  };
  // The writer and admin columns are expected outcomes. In these rows a writer link appears only
  // with readers enabled, and an admin link appears in every row except the one with no ports and
  // no app.
  const Case cases[] = {
      {"readers, ports", true, {3000, 8080, 5}, false, "key-1", true, true},
      {"no readers, no ports, no app", false, {}, true, std::nullopt, false, false},
      {"no ports, app", false, {}, false, std::nullopt, false, true},
      {"ports, no app", false, {3000}, true, "k", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSessionServer server;
    pb::OpenResponse response;
    response.set_name("s-name");
    response.set_token("s-token");
    response.set_url("https://velto.test/s/abc/");  // used as received, "/" and all
    response.set_tunnel_url("https://tunnel.test");
    response.set_user_tier("pro");
    server.set_open_response(response);

    auto options = session_options(server);
    options.enable_readers = c.enable_readers;
    options.tunnel_ports = c.ports;
    options.no_app = c.no_app;
    options.api_key = c.api_key;
    options.open_tunnel = true;
    options.viewer_auth = false;
    Runtime rt;
    auto ctl = rt.block_on(Controller::create(options));

    // Each create sends exactly one Open, so index 0 below is that request.
    ASSERT_EQ(server.open_requests().size(), 1u);
    const auto req = server.open_requests()[0];
    EXPECT_EQ(req.server_url(), server.url());
    EXPECT_EQ(req.name(), "me@box");
    EXPECT_TRUE(req.open_tunnel());
    EXPECT_FALSE(req.viewer_auth());
    EXPECT_EQ(req.has_api_key(), c.api_key.has_value());
    if (c.api_key) {
      EXPECT_EQ(req.api_key(), *c.api_key);
    }
    ASSERT_EQ(req.tunnel_ports_size(), static_cast<int>(c.ports.size()));
    for (std::size_t i = 0; i < c.ports.size(); ++i) EXPECT_EQ(req.tunnel_ports(i), c.ports[i]);

    const auto main = link_secrets(ctl.identity.link);
    EXPECT_EQ(ctl.identity.link, "https://velto.test/s/abc/#" + ctl.identity.secret);
    EXPECT_TRUE(alphanumeric14(ctl.identity.secret));
    EXPECT_EQ(main.main, ctl.identity.secret);
    // The server receives only the secret derived through Encrypt, never the link secret itself.
    EXPECT_EQ(req.auth_secret(), secret_bytes(main.main));
    EXPECT_EQ(ctl.identity.key, Encrypt::create(ctl.identity.secret));

    EXPECT_EQ(ctl.identity.writer_link.has_value(), c.writer);
    EXPECT_EQ(req.has_writer_auth_secret(), c.writer);
    if (c.writer) {
      const auto w = link_secrets(*ctl.identity.writer_link);
      // Writer and admin links extend the main link with a comma and a second secret, which
      // link_secrets returns as extra.
      EXPECT_TRUE(ctl.identity.writer_link->starts_with(ctl.identity.link + ","));
      EXPECT_TRUE(alphanumeric14(*w.extra));
      EXPECT_EQ(req.writer_auth_secret(), secret_bytes(*w.extra));
    }
    EXPECT_EQ(ctl.identity.admin_link.has_value(), c.admin);
    EXPECT_EQ(req.has_admin_auth_secret(), c.admin);
    if (c.admin) {
      const auto a = link_secrets(*ctl.identity.admin_link);
      EXPECT_TRUE(ctl.identity.admin_link->starts_with(ctl.identity.link + ","));
      EXPECT_EQ(req.admin_auth_secret(), secret_bytes(*a.extra));
    }

    EXPECT_EQ(ctl.identity.session_name, "s-name");
    EXPECT_EQ(ctl.identity.session_token, "s-token");
    // A tunnel URL is kept only when ports were requested, even though every reply here carries
    // one.
    EXPECT_EQ(ctl.identity.tunnel_url.has_value(), !c.ports.empty());
    EXPECT_EQ(ctl.identity.user_tier, std::optional<std::string>("pro"));
    EXPECT_FALSE(ctl.identity.user_email.has_value());
    EXPECT_EQ(ctl.requests.tunnel_ports(), c.ports);
  }
}

// No open response is set, so create sees the fake server's default reply, and the identity must
// hold no tunnel URL.
TEST(ControllerCreate, EmptyTunnelUrlIsDropped) {
  FakeSessionServer server;
  Runtime rt;
  auto ctl = rt.block_on(Controller::create(session_options(server)));
  EXPECT_FALSE(ctl.identity.tunnel_url.has_value());
}

// There are two failure paths. A gRPC status from Open becomes a StatusError with the matching
// code and the server's message, and an unreachable origin becomes a velto::Error mentioning
// "cannot connect".
TEST(ControllerCreate, FailsWithTheOpenStatusOrTheConnectionError) {
  FakeSessionServer server;
  server.set_open_status(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad key"));
  Runtime rt;
  try {
    rt.block_on(Controller::create(session_options(server)));
    ADD_FAILURE() << "created";
  } catch (const velto::transport::StatusError& e) {
    EXPECT_EQ(e.code(), velto::transport::StatusCode::permission_denied);
    EXPECT_NE(std::string(e.what()).find("bad key"), std::string::npos);
  }

  auto options = session_options(server);
  // Only the origin differs from the first attempt, so the connection step alone decides the
  // error.
  const velto::testing::RefusingPort nobody;
  options.origin = nobody.url();
  try {
    rt.block_on(Controller::create(options));
    ADD_FAILURE() << "created";
  } catch (const velto::Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
  }
}

// For an UNAUTHENTICATED status, the error chain adds a login hint after the status text,
// separated by "; ".
TEST(ControllerCreate, ARefusedKeySaysToLogIn) {
  FakeSessionServer server;
  server.set_open_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid API key"));
  Runtime rt;
  try {
    rt.block_on(Controller::create(session_options(server)));
    ADD_FAILURE() << "created";
  } catch (const std::exception& e) {
    EXPECT_EQ(velto::error_chain(e),
              "status: Unauthenticated, message: \"invalid API key\"; run `velto login`");
  }
}

TEST(SessionEnvironment, AuthSecretComesFromTheWriterLinkOnly) {
  FakeSessionServer server;
  Runtime rt;
  struct Case {
    bool readers;
    bool no_app;
    std::vector<std::uint16_t> ports;
    bool auth_set;
  };
  // A writer link needs readers enabled, so only the first case expects the auth variable to hold
  // a value.
  for (const Case& c : {Case{true, false, {3000}, true}, Case{false, false, {3000}, false},
                        Case{false, true, {}, false}}) {
    auto options = session_options(server);
    options.enable_readers = c.readers;
    options.no_app = c.no_app;
    options.tunnel_ports = c.ports;
    auto ctl = rt.block_on(Controller::create(options));
    const auto env = session_environment(ctl.identity);
    // Copied into a map so that each variable can be looked up by name. A nullopt value marks a
    // variable to be removed.
    std::map<std::string, std::optional<std::string>> vars(env.begin(), env.end());
    EXPECT_EQ(vars.at("VELTO_ORIGIN"), server.url());
    EXPECT_EQ(vars.at("VELTO_SESSION"), "test-session");
    // Set in every case from the main key's auth secret, independent of any writer link.
    EXPECT_EQ(vars.at("VELTO_SESSION_KEY_SECRET_HEX"), hex_encode(ctl.identity.key.auth_secret()));
    ASSERT_TRUE(vars.contains("VELTO_SESSION_AUTH_SECRET_HEX"));  // set, or removed
    const auto& auth = vars.at("VELTO_SESSION_AUTH_SECRET_HEX");
    EXPECT_EQ(auth.has_value(), c.auth_set);
    if (c.auth_set) {
      const auto writer = *link_secrets(*ctl.identity.writer_link).extra;
      EXPECT_EQ(*auth, hex_encode(Encrypt::create(writer).auth_secret()));
    }
  }
}

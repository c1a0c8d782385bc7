/*
 * Pins the exact serialized bytes of ClientUpdate, OpenRequest and FileEntry messages against
 * golden hex strings. It also checks that a map field survives an encode and decode round trip.
 * The hex helper prints bytes as spaced pairs, so a mismatch shows byte by byte. encode serializes
 * through SerializeToString and records a failed serialization as a test failure instead of
 * stopping.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/hex.hpp"
#include "velto_core/proto.hpp"

namespace pb = velto_core::proto;

namespace {

// The bytes as hex, one pair per byte, separated by spaces.
std::string hex(const std::string& bytes) {
  const std::string digits = velto::util::hex_encode(bytes);
  std::string out;
  // Steps two hex digits at a time, putting a space before every pair but the first; empty input
  // gives an empty string.
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out += ' ';
    out.append(digits, i, 2);
  }
  return out;
}

template <class M>
std::string encode(const M& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

struct EncodeCase {
  const char* name;
  std::string bytes;
  std::string expected_hex;
};

// A null scope leaves history_scope unset while an empty string sets it, so the two golden cases
// built from this differ by exactly one field.
pb::ClientUpdate shell_created(int x, const char* scope) {
  pb::ClientUpdate u;
  auto* c = u.mutable_shell_created();
  c->set_id(1);
  c->set_x(x);
  if (scope) c->set_history_scope(scope);
  return u;
}

}  // namespace

TEST(ProtoEncode, GoldenBytes) {
  // No field is set, so its encoding is empty.
  pb::ClientUpdate keepalive;

  pb::ClientUpdate closed0;
  closed0.set_shell_closed(0);
  pb::ClientUpdate closed_max;
  closed_max.set_shell_closed(4294967295u);

  pb::ClientUpdate pong0;
  pong0.set_pong(0);

  pb::ClientUpdate tool_state;
  tool_state.set_tool_state_report("x");

  pb::ClientUpdate empty_tool_result;
  empty_tool_result.set_tool_result("");

  pb::ClientUpdate empty_variant_message;
  // Only selects the terminal_output member without filling it; the encoding still carries that
  // field with zero length.
  empty_variant_message.mutable_terminal_output();

  pb::OpenRequest no_ports;
  pb::OpenRequest ports;
  ports.add_tunnel_ports(3000);
  ports.add_tunnel_ports(8080);
  pb::OpenRequest viewer_auth_only;
  viewer_auth_only.set_open_tunnel(false);
  viewer_auth_only.set_viewer_auth(true);
  pb::OpenRequest empty_api_key;
  empty_api_key.set_api_key("");

  pb::ClientUpdate head;
  head.mutable_tunnel_response_head()->set_request_id(5);

  pb::FileEntry empty_file;
  empty_file.set_name("a");

  // The golden strings fix which zero or empty values are written: ShellClosed 0, Pong 0, an empty
  // ToolResult and an empty api_key appear, while open_tunnel false, status 0 and an empty port
  // list do not; a negative x takes ten varint bytes.
  const EncodeCase cases[] = {
      {"keepalive is empty", encode(keepalive), ""},
      {"ShellClosed 0", encode(closed0), "20 00"},
      {"ShellClosed max", encode(closed_max), "20 ff ff ff ff 0f"},
      {"ShellCreated x=-1", encode(shell_created(-1, nullptr)),
       "1a 0d 08 01 10 ff ff ff ff ff ff ff ff ff 01"},
      {"ShellCreated without scope", encode(shell_created(0, nullptr)), "1a 02 08 01"},
      {"ShellCreated with empty scope", encode(shell_created(0, "")), "1a 04 08 01 32 00"},
      {"Pong 0", encode(pong0), "71 00 00 00 00 00 00 00 00"},
      {"ToolStateReport", encode(tool_state), "82 01 01 78"},
      {"empty ToolResult", encode(empty_tool_result), "52 00"},
      {"empty variant message", encode(empty_variant_message), "12 00"},
      {"OpenRequest without ports", encode(no_ports), ""},
      {"OpenRequest packed ports", encode(ports), "2a 04 b8 17 90 3f"},
      {"viewer_auth without open_tunnel", encode(viewer_auth_only), "48 01"},
      {"present empty api_key", encode(empty_api_key), "42 00"},
      {"TunnelResponseHead status 0", encode(head), "2a 02 08 05"},
      {"FileEntry empty file", encode(empty_file), "0a 01 61"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.bytes), c.expected_hex) << c.name;
  }
}

TEST(ProtoEncode, MapEntriesDecodeBack) {
  pb::ClientUpdate u;
  auto* head = u.mutable_tunnel_response_head();
  head->set_request_id(9);
  head->set_status(200);
  (*head->mutable_headers())["content-type"] = "text/plain";
  (*head->mutable_headers())["x-empty"] = "";

  // Decoding the encoded bytes back must restore both map entries, including the one with an empty
  // value, and status 200.
  const auto back = velto_core::proto::decode<pb::ClientUpdate>(encode(u));
  ASSERT_TRUE(back.has_tunnel_response_head());
  const auto& h = back.tunnel_response_head().headers();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at("content-type"), "text/plain");
  EXPECT_EQ(h.at("x-empty"), "");
  EXPECT_EQ(back.tunnel_response_head().status(), 200u);
}

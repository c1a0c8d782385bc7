/*
 * Checks proto::decode on hand-built Protobuf wire bytes for ServerUpdate and CloseResponse. The
 * cases cover unknown fields, which are skipped, and repeated copies of a message field, which
 * merge. A later oneof member replaces an earlier one, and wide varints narrow to 32 bits.
 * Malformed input throws velto_core::Error with one fixed message. The bytes helper turns a list
 * of ints into a byte string, so each case spells its wire form exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "velto_core/proto.hpp"

namespace pb = velto_core::proto;
using velto_core::proto::decode;

namespace {
// Each value is narrowed to char, so entries must lie in 0..255 to stand for a single byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
}  // namespace

TEST(ProtoDecode, UnknownFieldsLeaveNoVariant) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"field 12", bytes({0x62, 0x00})},
      {"field 13", bytes({0x6a, 0x01, 0x41})},
      {"field 16", bytes({0x80, 0x01, 0x05})},
  };
  for (const auto& c : cases) {
    // Unknown fields must decode without error and must not select any oneof member.
    const auto u = decode<pb::ServerUpdate>(c.wire);
    EXPECT_EQ(u.server_message_case(), pb::ServerUpdate::SERVER_MESSAGE_NOT_SET) << c.name;
  }
}

TEST(ProtoDecode, RepeatedMessageFieldMerges) {
  // TerminalInput{id=1, data="a"} then TerminalInput{offset=7, data="b"}
  const auto u = decode<pb::ServerUpdate>(
      bytes({0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 'a', 0x0a, 0x05, 0x12, 0x01, 'b', 0x18, 0x07}));
  // Merging keeps id from the first copy, data, set in both, takes the later value "b", and offset
  // comes from the second copy only.
  ASSERT_TRUE(u.has_terminal_input());
  EXPECT_EQ(u.terminal_input().id(), 1u);
  EXPECT_EQ(u.terminal_input().data(), "b");
  EXPECT_EQ(u.terminal_input().offset(), 7u);
}

TEST(ProtoDecode, LaterOneofTagReplaces) {
  // The later member replaces the earlier one in the oneof, so only close_shell remains set, with
  // 5.
  const auto u = decode<pb::ServerUpdate>(bytes({0x0a, 0x02, 0x08, 0x01, 0x18, 0x05}));
  ASSERT_EQ(u.server_message_case(), pb::ServerUpdate::kCloseShell);
  EXPECT_EQ(u.close_shell(), 5u);
}

TEST(ProtoDecode, WideVarintKeepsLow32Bits) {
  // CloseShell = 2^32 + 7
  const auto u = decode<pb::ServerUpdate>(bytes({0x18, 0x87, 0x80, 0x80, 0x80, 0x10}));
  // Only the low 32 bits survive the narrowing, so 2^32 + 7 reads as 7.
  EXPECT_EQ(u.close_shell(), 7u);
}

TEST(ProtoDecode, ScalarsAndMaps) {
  // NewShell{is_admin = varint 2}
  auto u = decode<pb::ServerUpdate>(bytes({0x12, 0x02, 0x20, 0x02}));
  // A bool read from varint 2 is true, since any nonzero value counts.
  EXPECT_TRUE(u.new_shell().is_admin());
  EXPECT_FALSE(u.new_shell().has_cwd());
  EXPECT_FALSE(u.new_shell().has_history_scope());

  u = decode<pb::ServerUpdate>(bytes({0x12, 0x02, 0x2a, 0x00}));
  // An empty string still marks cwd as present, unlike the absent field in the previous decode.
  EXPECT_TRUE(u.new_shell().has_cwd());
  EXPECT_EQ(u.new_shell().cwd(), "");

  // SequenceNumbers: {4: 1}, {4: 9}, {5: <no value>}
  u = decode<pb::ServerUpdate>(bytes({0x22, 0x10, 0x0a, 0x04, 0x08, 0x04, 0x10, 0x01, 0x0a, 0x04,
                                      0x08, 0x04, 0x10, 0x09, 0x0a, 0x02, 0x08, 0x05}));
  const auto& map = u.sequence_numbers().map();
  // A repeated map key keeps its last value, 9, and an entry with no value gets the default 0.
  EXPECT_EQ(map.at(4), 9u);
  EXPECT_EQ(map.at(5), 0u);

  u = decode<pb::ServerUpdate>(bytes({0x71, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(u.ping(), 0xFFFFFFFFFFFFFFFFull);

  // CloseResponse must accept this input without throwing.
  EXPECT_NO_THROW(decode<pb::CloseResponse>(bytes({0x08, 0x01, 0x12, 0x01, 'x'})));
}

TEST(ProtoDecode, MalformedInputFails) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"invalid UTF-8 in a string", bytes({0x7a, 0x02, 0xc3, 0x28})},
      {"truncated length", bytes({0x0a, 0x05, 0x08})},
      {"truncated varint", bytes({0x18, 0x80})},
      {"field number 0", bytes({0x00, 0x01})},
  };
  // Each malformed case must throw; reaching ADD_FAILURE means decode accepted it.
  for (const auto& c : cases) {
    try {
      decode<pb::ServerUpdate>(c.wire);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const velto_core::Error& e) {
      EXPECT_STREQ(e.what(), "failed to decode Protobuf message") << c.name;
    }
  }
}

// The streaming decoder must give the same text as decoding the whole stream at once, however
// the stream is cut into pieces.
#include "runner/detail/utf8_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velto_core/utf8.hpp"

namespace velto::runner {
namespace {

std::string decode_pieces(const std::vector<std::string>& pieces) {
  Utf8StreamDecoder decoder;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    decoder.decode(pieces[i], i + 1 == pieces.size(), [&](std::string_view t) { out.append(t); });
  }
  return out;
}

const std::vector<std::string> streams = {
    "plain ascii",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!",  // 2-, 3- and 4-byte characters
    "a\xFF"
    "b",  // byte that never starts a character
    "a\x80\x80"
    "b",  // stray continuation bytes
    "\xE2\x82"
    "A",                 // 3-byte start cut by ASCII
    "\xE0\x80\xAF",      // overlong form
    "\xED\xA0\x80",      // surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\xF0\x9F\x98",      // stream ends inside a character
    "\xC3",              // stream ends after a lead byte
    "\xF0\x9F\xC3\xA9\xE2\x82\xAC\xFF\xF0\x9F\x98\x80",
};

TEST(Utf8StreamDecoder, EverySplitMatchesWholeDecoding) {
  for (const auto& s : streams) {
    const std::string whole = velto_core::lossy_utf8(s);
    for (std::size_t a = 0; a <= s.size(); ++a) {
      for (std::size_t b = a; b <= s.size(); ++b) {
        const std::string got = decode_pieces({s.substr(0, a), s.substr(a, b - a), s.substr(b)});
        ASSERT_EQ(got, whole) << "stream " << ::testing::PrintToString(s) << " cut at " << a
                              << " and " << b;
      }
    }
  }
}

// Pieces decoded where they lie, as the shell task reads them into its buffer: the held-back
// bytes are put in front of each piece, and a piece with a malformed sequence goes through
// decode() instead.
std::string decode_pieces_in_place(const std::vector<std::string>& pieces) {
  Utf8StreamDecoder decoder;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool final = i + 1 == pieces.size();
    std::string room(decoder.held(), '\0');
    decoder.copy_held(room.data());
    room += pieces[i];
    const std::size_t held = decoder.held();
    if (auto text = decoder.decode_in_place(room)) {
      out.append(room, 0, *text);
      if (final) decoder.decode({}, true, [&](std::string_view t) { out.append(t); });
      continue;
    }
    EXPECT_EQ(decoder.held(), held) << "a refused piece changed the decoder";
    decoder.decode(pieces[i], final, [&](std::string_view t) { out.append(t); });
  }
  return out;
}

TEST(Utf8StreamDecoder, DecodingInPlaceGivesTheSameTextAtEverySplit) {
  for (const auto& s : streams) {
    const std::string whole = velto_core::lossy_utf8(s);
    for (std::size_t a = 0; a <= s.size(); ++a) {
      for (std::size_t b = a; b <= s.size(); ++b) {
        const std::string got =
            decode_pieces_in_place({s.substr(0, a), s.substr(a, b - a), s.substr(b)});
        ASSERT_EQ(got, whole) << "stream " << ::testing::PrintToString(s) << " cut at " << a
                              << " and " << b;
      }
    }
  }
}

TEST(Utf8StreamDecoder, DecodingInPlaceRefusesAMalformedPieceAndHoldsACutCharacter) {
  struct Case {
    std::string piece;
    std::optional<std::size_t> text;  // decoded bytes at the front; nothing: refused
    std::size_t held;
  };
  const std::vector<Case> cases = {
      {"plain", 5, 0},
      {"caf\xC3\xA9", 5, 0},
      {"ab\xF0\x9F\x98", 2, 3},  // a 4-byte character cut after three
      {"\xE2\x82", 0, 2},        // nothing but the start of one
      {"a\xFF"
       "b",
       std::nullopt, 0},
      {"a\xE2\x82"
       "b",
       std::nullopt, 0},  // a start cut by ASCII is malformed, not held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.piece));
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.decode_in_place(c.piece), c.text);
    EXPECT_EQ(decoder.held(), c.held);
  }
}

TEST(Utf8StreamDecoder, ByteByByteMatchesWholeDecoding) {
  for (const auto& s : streams) {
    std::vector<std::string> bytes;
    for (char c : s) bytes.emplace_back(1, c);
    bytes.emplace_back();
    EXPECT_EQ(decode_pieces(bytes), velto_core::lossy_utf8(s)) << ::testing::PrintToString(s);
  }
}

TEST(Utf8StreamDecoder, HoldsASplitCharacterUntilItCompletes) {
  Utf8StreamDecoder decoder;
  std::string out;
  auto sink = [&](std::string_view t) { out.append(t); };
  decoder.decode("x\xF0\x9F", false, sink);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(decoder.held(), 2u);
  decoder.decode("\x98", false, sink);
  EXPECT_EQ(out, "x");
  decoder.decode("\x80y", false, sink);
  EXPECT_EQ(out, "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(decoder.held(), 0u);
}

TEST(Utf8StreamDecoder, MalformedByteCountsThreeBytes) {
  Utf8StreamDecoder decoder;
  std::string out;
  decoder.decode("\xFF", false, [&](std::string_view t) { out.append(t); });
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velto::runner

// The streaming decoder must give the same text as decoding the whole stream at once, however
// the stream is cut into pieces.
#include "runner/utf8_stream.hpp"

#include <gtest/gtest.h>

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

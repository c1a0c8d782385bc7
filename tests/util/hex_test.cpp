// The hex codec: keys typed by the user are decoded by it, so decoding is strict.
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace velto::util {
namespace {

using testing::error_of;

TEST(HexEncode, LowercaseHighNibbleFirst) {
  // Each byte becomes two lowercase digits, high nibble first, so 0x1a gives 1a and a space (0x20)
  // gives 20. Both a byte span and a string_view are accepted.
  const std::uint8_t bytes[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(hex_encode(bytes), "00ff1a");
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(hex_encode(std::string_view("\x7f\x80 ", 3)), "7f8020");
}

TEST(HexEncode, DecodesBackToEveryByte) {
  std::string all;
  // All 256 byte values must survive an encode and decode round trip.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::vector<std::uint8_t> decoded = hex_decode(hex_encode(all));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), all);
}

TEST(HexDecode, AcceptsEitherCaseAndRejectsAnythingElse) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The offset points at the start of the bad pair: in 00a- the pair a- begins at 2. A 0x prefix
  // and UTF-8 bytes are both refused at offset 0.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"00ff7A", {0x00, 0xff, 0x7a}, ""},
      {"AbCd", {0xab, 0xcd}, ""},
      {"abc", {}, "odd-length hex string"},
      {"zz00", {}, "invalid hex at offset 0: invalid digit found in string"},
      {"00a-", {}, "invalid hex at offset 2: invalid digit found in string"},
      {"0x12", {}, "invalid hex at offset 0: invalid digit found in string"},
      {"\xc3\xa9"
       "00",
       {},
       "invalid hex at offset 0: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    // An empty expected error marks a case that must decode successfully.
    if (c.error.empty()) {
      EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { hex_decode(c.text); }), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace velto::util

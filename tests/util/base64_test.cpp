// The Base64 codec: one text, one meaning.
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"

namespace velto::util {
namespace {

using testing::error_of;

// The examples of the standard alphabet with padding (RFC 4648, section 10).
TEST(Base64, EncodesTheStandardExamples) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodesBackToEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t length : {255u, 256u, 254u}) {
    const std::string bytes = all.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
  }
}

TEST(Base64, RejectsTextThatIsNotCanonical) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Zg=", "base64 length 3 is not a multiple of 4"},
      {"Zm9vY", "base64 length 5 is not a multiple of 4"},
      {"Zm9v\nYmFy", "base64 length 9 is not a multiple of 4"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zm9-", "invalid base64 character at offset 3"},      // the URL alphabet is another codec
      {"Zg==Zm8=", "invalid base64 character at offset 2"},  // padding in the middle
      {"Z===", "invalid base64 character at offset 1"},
      {"====", "invalid base64 character at offset 0"},
      {"Zh==", "invalid base64 padding"},  // the bits under the padding are not zero
      {"Zm9=", "invalid base64 padding"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { base64_decode(c.text); }), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velto::util

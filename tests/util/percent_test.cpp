/*
 * Tests percent_encode, which keeps letters, digits and -._~ and writes every other byte as
 * uppercase %XX. Also tests percent_encode_segment, which additionally encodes a segment that is
 * exactly . or ..
 */
#include "util/percent.hpp"

#include <gtest/gtest.h>

namespace velto::util {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~ \xc3\xa9"), "aZ09-._~%20%C3%A9");
  EXPECT_EQ(percent_encode("a/b?c#d%e&f+g"), "a%2Fb%3Fc%23d%25e%26f%2Bg");
  EXPECT_EQ(percent_encode(std::string_view("\0\x7f", 2)), "%00%7F");
}

TEST(PercentEncodeSegment, DotSegmentsCannotClimbThePath) {
  EXPECT_EQ(percent_encode_segment("."), "%2E");
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  // Three dots form no dot segment, so they are kept as they are.
  EXPECT_EQ(percent_encode_segment("..."), "...");
  EXPECT_EQ(percent_encode_segment("me@box.local"), "me%40box.local");
  EXPECT_EQ(percent_encode_segment("../x"), "..%2Fx");
}

}  // namespace
}  // namespace velto::util

/*
 * Checks LineBuffer::feed against a table. Each case feeds its pieces in turn to a fresh buffer
 * with a cap of 8, collects every completed line into one vector and sums what feed returns. It
 * then compares those lines, the text still pending and that sum with the expected lines, pending
 * text and dropped count.
 */
#include "tracker/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velto::tracker::LineBuffer;

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // fed one after the other
  std::vector<std::string> lines;   // every line completed, in order
  std::string pending;
  std::size_t dropped;
};

TEST(LineBuffer, CutsLinesAcrossPiecesAndDropsThoseLongerThanTheCap) {
  // With a cap of 8, "12345678" is kept and "123456789" is dropped, whether the long line arrives
  // whole or grows across pieces.
  constexpr std::size_t cap = 8;
  const Case cases[] = {
      {"whole lines", {"a\nbb\n"}, {"a", "bb"}, "", 0},
      {"a line in two pieces", {"ab", "c\nd"}, {"abc"}, "d", 0},
      {"carriage return stays", {"x\r\n"}, {"x\r"}, "", 0},
      {"empty lines", {"\n\n"}, {"", ""}, "", 0},
      {"exactly the cap", {"12345678\n"}, {"12345678"}, "", 0},
      {"one past the cap", {"123456789\nok\n"}, {"ok"}, "", 1},
      {"pending grows past the cap, then its end is skipped",
       {"12345", "6789", "abc", "def\nok\n"},
       {"ok"},
       "",
       1},
      {"a dropped line's end in the next piece", {"123456789", "\nok"}, {}, "ok", 1},
      {"two long lines", {"123456789\n123456789\n"}, {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    for (const auto& piece : c.pieces) dropped += buffer.feed(piece, lines, cap);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(buffer.pending, c.pending);
    EXPECT_EQ(dropped, c.dropped);
  }
}

}  // namespace

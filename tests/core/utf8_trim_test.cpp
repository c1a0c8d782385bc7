#include <gtest/gtest.h>

#include "velto_core/utf8.hpp"

namespace {

TEST(TrimUnicodeSpace, Cases) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "dir\xE3\x80\x80",
       "dir"},                             // no-break and ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x"},      // next line, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // malformed bytes count as text
      {"a \xC2", "a \xC2"},                // so does a cut-off sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto_core::trim_unicode_space(c.in), c.out) << c.in;
  }
}

}  // namespace

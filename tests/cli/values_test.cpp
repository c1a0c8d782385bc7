/*
 * Checks how the command line's number parsers read decimal text: which forms `parse_ranged_int`
 * and `parse_f64` accept, which they refuse, and the exact reason given for an integer they
 * refuse.
 */
#include "cli/detail/values.hpp"

#include <gtest/gtest.h>

#include <cmath>

using velto::cli::parse_f64;
using velto::cli::parse_ranged_int;

// A null value marks refused text. Text inside the signed 64-bit range but above the bound reports
// the range, while text past that range reports overflow, so reading comes before the bound check.
TEST(CliValues, Integers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* reason;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, "65536 is not in 0..=65535"},
      {"-1", std::nullopt, "-1 is not in 0..=65535"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"9223372036854775807", std::nullopt, "9223372036854775807 is not in 0..=65535"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775808 is not in 0..=65535"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(parse_ranged_int(c.text, 65535, &reason), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
  // The bound is inclusive: 4294967295 passes and one more is refused.
  EXPECT_EQ(parse_ranged_int("4294967295", UINT32_MAX), 4294967295U);
  EXPECT_EQ(parse_ranged_int("4294967296", UINT32_MAX), std::nullopt);
}

// Overflow reads as infinity and underflow as zero, not as failures.
TEST(CliValues, Floats) {
  const std::pair<const char*, double> accepted[] = {
      {"0.5", 0.5},
      {".5", 0.5},
      {"5e-1", 0.5},
      {"+0.5", 0.5},
      {"-2", -2.0},
      {"1.", 1.0},
      {"1E2", 100.0},
      {"1e400", INFINITY},
      {"1e-400", 0.0},
      {"INF", INFINITY},
      {"-Infinity", -INFINITY},
  };
  for (const auto& [text, value] : accepted) {
    const auto parsed = parse_f64(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // NaN never equals itself, so it is checked with isnan; value_or(0) makes a refusal fail this
  // check.
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value_or(0)));
  for (const char* text : {"", ".", "+", "e5", "1e", "0x1p-1", " 0.5", "0.5 ", "--1", "+-1",
                           "nan(1)", "infinit", "1,5"}) {
    EXPECT_EQ(parse_f64(text), std::nullopt) << text;
  }
}

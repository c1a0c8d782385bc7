/*
 * Tests device and host naming, random alphanumeric strings and how Sid and Uid ids print. The
 * device-name test swaps a scutil script in or out of one FakeCommands directory before each call.
 * Each expectation therefore depends on the script installed just before it. Every case that does
 * not yield usable text expects the host name.
 */
#include "velto_core/device.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <set>
#include <sstream>

#include "support/fake_commands.hpp"
#include "velto_core/ids.hpp"

TEST(DeviceName, ScutilOutputOrHostName) {
  const std::string host = velto_core::hostname();
  velto::testing::FakeCommands fake;
  fake.use_as_path();
  struct Case {
    const char* name;
    const char* script;  // nullptr: no scutil at all
    std::string expected;
  } cases[] = {
      {"trimmed", "[ \"$1 $2\" = '--get ComputerName' ] || exit 9\nprintf '  My Mac \\n'",
       "My Mac"},
      {"non-zero exit", "printf 'My Mac'; exit 1", host},
      {"blank output", "printf '  \\n'", host},
      {"invalid UTF-8", "printf '\\303\\050'", host},
      {"absent", nullptr, host},
  };
  // Cases run in order against the same fake directory, so each one must install or remove scutil
  // itself rather than rely on what the previous case left.
  for (const auto& c : cases) {
    if (c.script) {
      fake.add_script("scutil", c.script);
    } else {
      fake.remove("scutil");
    }
    EXPECT_EQ(velto_core::device_name(), c.expected) << c.name;
  }
}

TEST(Hostname, IsTheSystemName) {
  char buf[256] = {};
  // Passing 255 of the 256 bytes keeps a terminating zero in the zero-initialized buffer, even if
  // the name is cut short.
  ASSERT_EQ(::gethostname(buf, 255), 0);
  EXPECT_EQ(velto_core::hostname(), std::string(buf));
}

// The expectations fit the top six bits of the draw indexing the 62-character alphabet: 1<<26 is
// index 1, 'B'; 26<<26 is index 26, 'a'; 0xF8000000 is 62<<26, the first value past the alphabet,
// so it yields no character.
TEST(RandAlphanumeric, DrawMapping) {
  using velto_core::detail::alphanumeric_for_draw;
  EXPECT_EQ(alphanumeric_for_draw(0), 'A');
  EXPECT_EQ(alphanumeric_for_draw(1u << 26), 'B');
  EXPECT_EQ(alphanumeric_for_draw((26u << 26)), 'a');
  EXPECT_EQ(alphanumeric_for_draw(0xF7FFFFFFu), '9');
  EXPECT_EQ(alphanumeric_for_draw(0xF8000000u), std::nullopt);
  EXPECT_EQ(alphanumeric_for_draw(0xFFFFFFFFu), std::nullopt);
}

TEST(RandAlphanumeric, LengthAlphabetAndSpread) {
  EXPECT_EQ(velto_core::rand_alphanumeric(0), "");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<int, 256> counts{};
  // 2000 draws per character of the 62-character alphabet, 124000 in all, so every expected count
  // is 2000.
  const int draws = 62 * 2000;
  const std::string s = velto_core::rand_alphanumeric(draws);
  ASSERT_EQ(s.size(), static_cast<std::size_t>(draws));
  for (unsigned char c : s) ++counts[c];
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) == std::string::npos) {
      EXPECT_EQ(counts[c], 0) << "unexpected character " << c;
    } else {
      // Expected 2000 each; 6 standard deviations (~270) is a bound a fair draw never misses.
      EXPECT_NEAR(counts[c], 2000, 300) << static_cast<char>(c);
    }
  }
  // Two independent 14-character draws are expected to differ; equality would need the same 14
  // picks twice.
  EXPECT_NE(velto_core::rand_alphanumeric(14), velto_core::rand_alphanumeric(14));
}

TEST(Ids, PrintBare) {
  // Ids print as bare numbers: width, fill and alignment in format specs and stream width are
  // expected to have no effect, so "{:>12}" still yields the ten digits unpadded.
  EXPECT_EQ(fmt::format("{}", velto_core::Sid{0}), "0");
  EXPECT_EQ(fmt::format("{:>12}", velto_core::Uid{4294967295u}), "4294967295");
  EXPECT_EQ(fmt::format("{:*<12}", velto_core::Sid{7}), "7");
  std::ostringstream os;
  os.width(12);
  os << velto_core::Uid{4294967295u};
  EXPECT_EQ(os.str(), "4294967295");
}

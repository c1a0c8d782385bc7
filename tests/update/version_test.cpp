/*
 * Tests parse_version, which reads an optional lowercase v, a major and a minor number, and a
 * patch that falls back to zero. Also tests is_newer, which compares a candidate version string
 * against the current one.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velto::update {
namespace {

TEST(ParseVersion, ReadsMajorMinorAndALenientPatch) {
  struct Case {
    const char* text;
    std::optional<Version> expected;
  };
  // The patch becomes 0 whenever the third part is not a whole number on its own: a suffix, a
  // fourth part, an empty part and overflow all give 0. A bad major or minor refuses the whole
  // text, as do a capital V, spaces, a sign other than one plus, and overflow of the major.
  // 18446744073709551615 is the uint64 maximum.
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},
      {"1.2.3", Version{1, 2, 3}},
      {"1.2", Version{1, 2, 0}},
      {"1.2.3-beta.1", Version{1, 2, 0}},
      {"1.2.3.4", Version{1, 2, 0}},
      {"1.2.", Version{1, 2, 0}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"0.4.4-rc1", Version{0, 4, 0}},
      {"18446744073709551615.0.18446744073709551615",
       Version{18446744073709551615u, 0, 18446744073709551615u}},
      {"1.2.18446744073709551616", Version{1, 2, 0}},
      {"1", std::nullopt},
      {"1.x.3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1 .2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {".2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.expected);
  }
}

TEST(IsNewer, OnlyWhenBothParseAndTheCandidateIsGreater) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Both sides must parse. 0.4.4-rc1 reads as 0.4.0, which is older than 0.4.3. 1.0 reads as 1.0.0
  // and beats 0.99.99 because the major is compared first.
  const Case cases[] = {
      {"0.5.0", "0.4.3", true},      {"v0.5.0", "0.4.3", true},   {"0.5.0-beta", "0.4.3", true},
      {"0.4.10", "0.4.3", true},     {"1.0", "0.99.99", true},    {"0.4.3", "0.4.3", false},
      {"0.4.4-rc1", "0.4.3", false}, {"0.4.2", "0.4.3", false},   {"V0.5.0", "0.4.3", false},
      {"0.5.0", "garbage", false},   {"garbage", "0.4.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer);
  }
}

}  // namespace
}  // namespace velto::update

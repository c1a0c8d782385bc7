/*
 * Checks that parse_sandbox_mode accepts only the exact lower-case texts, so "Trusted" is refused,
 * and that option_text and debug_text give the lower-case and capitalised spellings.
 */
#include "sandbox/mode.hpp"

#include <gtest/gtest.h>

using namespace velto::sandbox;

TEST(SandboxMode, Texts) {
  EXPECT_EQ(parse_sandbox_mode("trusted"), SandboxMode::Trusted);
  EXPECT_EQ(parse_sandbox_mode("isolated"), SandboxMode::Isolated);
  EXPECT_EQ(parse_sandbox_mode("Trusted"), std::nullopt);
  EXPECT_EQ(option_text(SandboxMode::Isolated), "isolated");
  EXPECT_EQ(debug_text(SandboxMode::Trusted), "Trusted");
}

// A repeated warning: the first occurrence reported, then at most one summary an interval that
// counts every occurrence since the last report.
#include "log/repeat_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using velto::log::RepeatGate;
using namespace std::chrono_literals;

TEST(RepeatGate, ReportsTheFirstThenOneSummaryAnIntervalWithTheCount) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t count;
    std::optional<std::uint64_t> reported;
  };
  const std::vector<Step> steps = {
      {0ms, 1, 1},             // the first: at once
      {1ms, 1, std::nullopt},  // a flood: counted
      {2ms, 3, std::nullopt},
      {4999ms, 1, std::nullopt},
      {5000ms, 1, 6},  // the interval is up: everything since the first report, this too
      {5001ms, 1, std::nullopt},
      {20000ms, 2, 3},  // long after: the one left over and these
      {25000ms, 1, 1},  // a lone one after a quiet interval is reported as it comes
  };
  RepeatGate gate(5s);
  const auto start = RepeatGate::Clock::time_point{} + 1h;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(gate.occurred(start + step.at, step.count), step.reported);
  }
  EXPECT_EQ(gate.take_unreported(), 0u);
}

TEST(RepeatGate, AnAllowanceReportsTheFirstFewOfAnInterval) {
  RepeatGate gate(5s, 3);
  const auto start = RepeatGate::Clock::time_point{} + 1h;
  const std::vector<std::optional<std::uint64_t>> expected = {1, 1, 1, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate.occurred(start + std::chrono::milliseconds(i)), expected[i]);
  }
  EXPECT_EQ(gate.occurred(start + 5s), std::optional<std::uint64_t>(3));
  EXPECT_EQ(gate.occurred(start + 6s), std::optional<std::uint64_t>(1));
}

TEST(RepeatGate, WhatIsLeftAtTheEndIsTakenOnce) {
  RepeatGate gate(5s);
  const auto start = RepeatGate::Clock::time_point{} + 1h;
  EXPECT_EQ(gate.occurred(start), std::optional<std::uint64_t>(1));
  EXPECT_EQ(gate.summary_due(), std::nullopt);  // nothing left over yet
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(gate.occurred(start + 1ms), std::nullopt);
  EXPECT_EQ(gate.summary_due(), std::optional(start + 5s));
  EXPECT_EQ(gate.take_unreported(), 1000u);
  EXPECT_EQ(gate.take_unreported(), 0u);
  EXPECT_EQ(gate.summary_due(), std::nullopt);
}

}  // namespace

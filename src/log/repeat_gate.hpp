#pragma once
// Keeps a warning that can repeat without end (a paste into a shell that takes no input, a
// disk that stays full, a server that sends one event thousands of times) from flooding the
// user's terminal: the first occurrence is reported (the first few, with an allowance above
// one), and after it at most one summary an interval, counting every occurrence since the last
// report.
//
//   if (auto times = gate.occurred()) {
//     log::warn(logger(), "shell input queue is full, dropping input", {{"times", *times}});
//   }
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velto::log {

class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration default_interval = std::chrono::seconds(5);

  // `allowance`: reports an interval (at least one).
  explicit RepeatGate(Clock::duration interval = default_interval, std::uint32_t allowance = 1)
      : interval_(interval), allowance_(allowance == 0 ? 1 : allowance) {}

  // `count` more occurrences at `now`: to report now, with how many occurrences the report
  // stands for (those of the first report, or all since the last one), or nothing when they
  // are only counted. Any thread.
  std::optional<std::uint64_t> occurred(Clock::time_point now = Clock::now(),
                                        std::uint64_t count = 1);

  // The occurrences counted since the last report, which are then counted as reported: for a
  // summary when no further occurrence comes to carry it. Any thread.
  std::uint64_t take_unreported();

  // When the occurrences counted since the last report may be summed up (the end of the
  // interval); nothing while none are counted. Any thread.
  std::optional<Clock::time_point> summary_due();

 private:
  std::mutex mu_;
  const Clock::duration interval_;
  const std::uint32_t allowance_;
  std::optional<Clock::time_point> window_start_;  // of the interval the reports count in
  std::uint32_t reports_ = 0;                      // in that interval
  std::uint64_t unreported_ = 0;
};

}  // namespace velto::log

#include "log/repeat_gate.hpp"

#include <utility>

namespace velto::log {

std::optional<std::uint64_t> RepeatGate::occurred(Clock::time_point now, std::uint64_t count) {
  std::lock_guard lock(mu_);
  unreported_ += count;
  if (!window_start_ || now - *window_start_ >= interval_) {
    window_start_ = now;
    reports_ = 0;
  }
  if (reports_ >= allowance_) return std::nullopt;
  ++reports_;
  return std::exchange(unreported_, 0);
}

std::uint64_t RepeatGate::take_unreported() {
  std::lock_guard lock(mu_);
  return std::exchange(unreported_, 0);
}

std::optional<RepeatGate::Clock::time_point> RepeatGate::summary_due() {
  std::lock_guard lock(mu_);
  if (unreported_ == 0 || !window_start_) return std::nullopt;
  return *window_start_ + interval_;
}

}  // namespace velto::log

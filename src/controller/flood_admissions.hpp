#pragma once
// Admission that refuses past its budget and warns once per flood: only the first refusal of a
// flood is told; the flood is over once what is held is down to half the budget, so a flood that
// goes on while the held work trickles away gives one warning, not one per refusal.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "rt/admission.hpp"

namespace velto::controller {

// Copies share the budget and the flood. Thread-safe.
class FloodAdmissions {
 public:
  explicit FloodAdmissions(std::size_t budget) : s_(std::make_shared<State>(budget)) {}

  // A ticket for `weight` when it fits beside everything held, else nothing, after calling
  // `warn()` when this refusal is the first of a flood.
  template <class Warn>
  std::optional<rt::Admissions::Ticket> admit(std::size_t weight, Warn&& warn) {
    auto ticket = s_->held.try_admit(weight);
    if (ticket) {
      if (s_->held.held() <= s_->held.budget() / 2) s_->refusing.store(false);
    } else if (!s_->refusing.exchange(true)) {
      std::forward<Warn>(warn)();
    }
    return ticket;
  }

  std::size_t held() const { return s_->held.held(); }
  std::size_t budget() const { return s_->held.budget(); }

 private:
  struct State {
    explicit State(std::size_t budget) : held(budget) {}
    rt::Admissions held;
    std::atomic<bool> refusing{false};
  };
  std::shared_ptr<State> s_;
};

}  // namespace velto::controller

#include "rt/admission.hpp"

namespace velto::rt {

Admissions::Admissions(std::size_t budget) : s_(std::make_shared<State>(budget)) {}

Admissions::Ticket& Admissions::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
    weight_ = other.weight_;
  }
  return *this;
}

void Admissions::Ticket::release() {
  if (!s_) return;
  s_->held.fetch_sub(weight_);
  s_.reset();
}

std::optional<Admissions::Ticket> Admissions::try_admit(std::size_t weight) {
  std::size_t held = s_->held.load();
  do {
    if (weight > s_->budget || held > s_->budget - weight) return std::nullopt;
  } while (!s_->held.compare_exchange_weak(held, held + weight));
  return Ticket(s_, weight);
}

std::size_t Admissions::held() const { return s_->held.load(); }

std::size_t Admissions::budget() const { return s_->budget; }

}  // namespace velto::rt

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

bool Admissions::Ticket::resize(std::size_t weight) {
  if (!s_) return false;
  if (weight <= weight_) {
    s_->held.fetch_sub(weight_ - weight);
  } else {
    const std::size_t more = weight - weight_;
    std::size_t held = s_->held.load();
    do {
      if (more > s_->budget || held > s_->budget - more) return false;
    } while (!s_->held.compare_exchange_weak(held, held + more));
  }
  weight_ = weight;
  return true;
}

std::size_t Admissions::Ticket::keep() {
  const std::size_t kept = weight();
  s_.reset();
  return kept;
}

void Admissions::give_back(std::size_t weight) {
  // Never below nothing: a weight given back twice must not turn into a budget held for good.
  std::size_t held = s_->held.load();
  while (!s_->held.compare_exchange_weak(held, held > weight ? held - weight : 0)) {
  }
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

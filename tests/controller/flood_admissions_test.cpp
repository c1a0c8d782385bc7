// Refusing past a budget and warning once per flood, as rows of steps without a server:
// "take N" is admitted and kept, "refuse N" is refused, "drop" gives back the oldest ticket;
// each row ends with the warnings it gave.
#include "controller/flood_admissions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>

namespace velto::controller {
namespace {

struct FloodRow {
  const char* steps;
  int warnings;
};

// Runs `steps` against a budget of 4; the warnings given.
int run_steps(const std::string& steps) {
  FloodAdmissions admissions(4);
  std::deque<rt::Admissions::Ticket> held;
  int warnings = 0;
  std::istringstream in(steps);
  std::string step;
  while (std::getline(in >> std::ws, step, '/')) {
    std::istringstream words(step);
    std::string verb;
    std::size_t weight = 0;
    words >> verb >> weight;
    if (verb == "drop") {
      held.pop_front();
      continue;
    }
    auto ticket = admissions.admit(weight, [&] { ++warnings; });
    EXPECT_EQ(ticket.has_value(), verb == "take") << step << " in " << steps;
    if (ticket) held.push_back(std::move(*ticket));
  }
  return warnings;
}

class FloodAdmissionsTable : public ::testing::TestWithParam<FloodRow> {};

TEST_P(FloodAdmissionsTable, WarnsOnceForEachFlood) {
  EXPECT_EQ(run_steps(GetParam().steps), GetParam().warnings) << GetParam().steps;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FloodAdmissionsTable,
    ::testing::Values(
        FloodRow{"take 2 / take 2", 0}, FloodRow{"take 3 / refuse 2 / refuse 2 / refuse 5", 1},
        // Still above half the budget after an admission: the same flood.
        FloodRow{"take 3 / refuse 2 / take 1 / refuse 1", 1},
        // Down to half or less at an admission: the flood is over, the next refusal warns.
        FloodRow{"take 3 / refuse 2 / drop / take 1 / refuse 4", 2},
        // Room coming back is not enough: the flood ends only with an admission.
        FloodRow{"take 3 / refuse 2 / drop / refuse 5", 1},
        FloodRow{"refuse 5 / take 2 / refuse 5 / take 2 / refuse 1", 2}));

// Copies share the budget and the flood.
TEST(FloodAdmissions, CopiesShareTheBudgetAndTheFlood) {
  FloodAdmissions a(2);
  FloodAdmissions b = a;
  int warnings = 0;
  auto one = a.admit(2, [&] { ++warnings; });
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(b.admit(1, [&] { ++warnings; }).has_value());
  EXPECT_FALSE(a.admit(1, [&] { ++warnings; }).has_value());
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(b.held(), 2u);
}

}  // namespace
}  // namespace velto::controller

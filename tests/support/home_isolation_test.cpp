// Every test runs with a home and XDG directories of its own, so code that falls back to the
// user's directories (a warm-up started by a stream, a default path) never reaches the real
// ones. Tests that need particular directories still set their own on top.
#include "support/isolated_home.hpp"

namespace {

const velto::testing::IsolatedHome isolated_home(velto::testing::IsolatedHome::Dirs::created);

}  // namespace

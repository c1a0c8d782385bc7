/*
 * Admin copies keep only the shell, leaving sandbox fields at defaults.
 */
#include "runner/runner.hpp"

#include <fmt/format.h>

namespace velto::runner {

Runner admin_copy(const Runner& runner) {
  Runner copy;
  copy.shell = runner.shell;
  return copy;
}

}  // namespace velto::runner

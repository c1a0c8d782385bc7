#pragma once
// `velto tools bootstrap-defaults`: installs the default tools and reports what happened.
#include <functional>
#include <ostream>

#include "tools/bootstrap.hpp"

namespace velto::tools {

// Prints the heading, runs bootstrap_default_tools and prints its report on `out`. Throws
// velto::Error "default tool bootstrap incomplete" after the report when a tool failed; the
// main flow reports it and exits with status 1.
void bootstrap_defaults_command(std::ostream& out);

namespace detail {
void bootstrap_defaults_command(std::ostream& out,
                                const std::function<BootstrapReport()>& bootstrap);
}  // namespace detail

}  // namespace velto::tools

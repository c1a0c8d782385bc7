#pragma once
// `velto tools bootstrap-defaults`: installs the default tools and reports what happened.
#include <functional>
#include <ostream>
#include <stop_token>

#include "cli/cli.hpp"
#include "tools/bootstrap.hpp"

namespace velto::commands {

// `tools bootstrap-defaults`: prints the heading, runs tools::bootstrap_default_tools and prints
// its report on `out`. Throws velto::Error "default tool bootstrap incomplete" after the report
// when a tool failed; the main flow reports it and exits with status 1. `stop` ends the
// installs early (the main flow requests it when a signal comes).
void run_tools(const cli::ToolsCommand& command, std::ostream& out, std::stop_token stop = {});

namespace detail {
// The same with the bootstrap given, so that tests need not install anything.
void bootstrap_defaults(std::ostream& out,
                        const std::function<tools::BootstrapReport()>& bootstrap);
}  // namespace detail

}  // namespace velto::commands

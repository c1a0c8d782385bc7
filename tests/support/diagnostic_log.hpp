#pragma once
// The process-wide diagnostic log in tests. It is filled once per process and then kept, so
// every test of the process shares one private file, whichever test opens it first; a test
// picks its own events out by what they say.
#include <filesystem>
#include <vector>

#include "diagnostic/store.hpp"

namespace velto::testing {

// Fills the process-wide log (once) with a file in a private directory; its path.
const std::filesystem::path& process_diagnostic_log();

// Every event recorded so far in the process-wide log, oldest first, once the writer has
// written what was queued.
std::vector<diagnostic::DiagnosticEvent> process_diagnostic_events();

}  // namespace velto::testing

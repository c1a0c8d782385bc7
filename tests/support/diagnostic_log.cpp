#include "support/diagnostic_log.hpp"

#include <algorithm>

#include "support/temp_dir.hpp"

namespace velto::testing {

const std::filesystem::path& process_diagnostic_log() {
  static const TempDir dir;
  static const std::filesystem::path path = [] {
    auto p = dir / "diagnostic.db";
    diagnostic::init(p);
    return p;
  }();
  return path;
}

std::vector<diagnostic::DiagnosticEvent> process_diagnostic_events() {
  const auto& path = process_diagnostic_log();
  diagnostic::flush_log();
  auto events = diagnostic::DiagnosticLog::open(path).recent(diagnostic::max_events);
  std::reverse(events.begin(), events.end());
  return events;
}

}  // namespace velto::testing

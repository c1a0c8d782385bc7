#pragma once
// The loggers of the tracker's modules that span more than one file.
#include "log/logging.hpp"

namespace velto::tracker::opencode {

inline const log::Logger& logger() { return log::logger_of<"velto::tracker::opencode">(); }

}  // namespace velto::tracker::opencode

namespace velto::tracker::watcher {

inline const log::Logger& logger() { return log::logger_of<"velto::tracker::watcher">(); }

}  // namespace velto::tracker::watcher

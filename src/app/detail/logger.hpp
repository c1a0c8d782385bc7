#pragma once
// The logger of the composition root's modules.
#include "log/logging.hpp"

namespace velto {

inline const log::Logger& app_logger() { return log::logger_of<"velto::app">(); }

}  // namespace velto

#pragma once
// The logger of the tools layer's modules.
#include "log/logging.hpp"

namespace velto::tools {

inline const log::Logger& logger() { return log::logger_of<"velto::tools">(); }

}  // namespace velto::tools

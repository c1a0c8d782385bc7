#pragma once
// The logger of the controller layer's modules.
#include "log/logging.hpp"

namespace velto::controller {

inline const log::Logger& logger() { return log::logger_of<"velto::controller">(); }

}  // namespace velto::controller

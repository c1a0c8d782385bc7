#pragma once
// The logger of the auth layer's modules.
#include "log/logging.hpp"

namespace velto::auth {

inline const log::Logger& logger() { return log::logger_of<"velto::auth">(); }

}  // namespace velto::auth

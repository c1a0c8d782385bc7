#pragma once
// Sandbox approvals in the order shells must see them. Approvals are handled by the session-event
// worker while the dispatch starts shells at once; a sandboxed shell whose NewShell came after an
// approval must read the allow-list only once the worker has handled that approval.
#include <cstdint>

#include "rt/progress.hpp"

namespace velto::controller {

struct ApprovalOrder {
  std::uint64_t queued = 0;  // approvals handed to the worker; counted by the dispatch alone
  rt::Progress handled;      // approvals the worker has handled, counted in the same order
};

}  // namespace velto::controller

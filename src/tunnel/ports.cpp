/*
 * Checks and extends the shared approved-port list: lookups take the shared lock, and approval
 * takes the exclusive one so that a scan and its append cannot interleave with another approval.
 */
#include "tunnel/ports.hpp"

#include <algorithm>
#include <mutex>

namespace velto::tunnel {

std::optional<std::uint16_t> port_number(std::uint32_t port) {
  // A value such as 65536 is refused here rather than cast, where it would become 0.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool is_approved(const ApprovedPorts& approved, std::uint32_t port) {
  const auto number = port_number(port);
  if (!number) return false;
  std::shared_lock lock(approved.mu);
  return std::ranges::find(approved.ports, *number) != approved.ports.end();
}

void approve(ApprovedPorts& approved, std::uint16_t port) {
  std::unique_lock lock(approved.mu);
  if (std::ranges::find(approved.ports, port) == approved.ports.end()) {
    approved.ports.push_back(port);
  }
}

}  // namespace velto::tunnel

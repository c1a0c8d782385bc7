#pragma once
// The approved tunnel ports: the ports given with --tunnel at start-up and those approved for
// viewers since. The list decides which local ports a tunnelled request may reach, and the
// banner shows it.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace velto::tunnel {

// Shared by the controller, the banner and every approval and forwarding task. Entries are
// only appended; the lock is never held across a wait.
struct ApprovedPorts {
  mutable std::shared_mutex mu;
  std::vector<std::uint16_t> ports;
};

// `port` as a TCP port number: 1 to 65535, else nothing (never cut to its low 16 bits).
std::optional<std::uint16_t> port_number(std::uint32_t port);

// Whether `port` is in the list (read lock).
bool is_approved(const ApprovedPorts& approved, std::uint32_t port);

// Appends `port` unless it is listed already (write lock over the scan and the append).
void approve(ApprovedPorts& approved, std::uint16_t port);

}  // namespace velto::tunnel

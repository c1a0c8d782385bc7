#pragma once
// How far a shared shell is confined, and which agents' logins it may reach.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::sandbox {

enum class SandboxMode : std::uint8_t { Isolated = 0, Trusted = 1 };

// "isolated" / "trusted": the command-line values.
std::string_view option_text(SandboxMode mode);
std::optional<SandboxMode> parse_sandbox_mode(std::string_view text);
// "Isolated" / "Trusted": the debug texts.
std::string_view debug_text(SandboxMode mode);

struct SandboxAuthBridges {
  bool claude = false;
  bool codex = false;
  bool opencode = false;
  friend bool operator==(const SandboxAuthBridges&, const SandboxAuthBridges&) = default;
};
// "SandboxAuthBridges { claude: true, codex: false, opencode: false }"
std::string debug_text(const SandboxAuthBridges& bridges);

}  // namespace velto::sandbox

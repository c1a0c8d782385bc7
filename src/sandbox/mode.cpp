/*
 * Converts sandbox modes to and from their command-line words and renders modes and auth bridges
 * as debug text.
 */
#include "sandbox/mode.hpp"

#include <fmt/format.h>

namespace velto::sandbox {

// Any value other than Trusted reads as "isolated".
std::string_view option_text(SandboxMode mode) {
  return mode == SandboxMode::Trusted ? "trusted" : "isolated";
}

// Matches the exact lower-case words only, so "Trusted" or " isolated" give nothing.
std::optional<SandboxMode> parse_sandbox_mode(std::string_view text) {
  if (text == "isolated") return SandboxMode::Isolated;
  if (text == "trusted") return SandboxMode::Trusted;
  return std::nullopt;
}

std::string_view debug_text(SandboxMode mode) {
  return mode == SandboxMode::Trusted ? "Trusted" : "Isolated";
}

std::string debug_text(const SandboxAuthBridges& b) {
  // Doubled braces print literal braces around the fields.
  return fmt::format("SandboxAuthBridges {{ claude: {}, codex: {}, opencode: {} }}", b.claude,
                     b.codex, b.opencode);
}

}  // namespace velto::sandbox

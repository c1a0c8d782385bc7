#pragma once
// The per-shell token with which a shell's scripts authenticate the escape sequences they print.
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::osc_auth {

// 64 lowercase hex digits of SHA-256(token label || 0 || secret || 0 || decimal shell id).
std::string derive_osc_auth(std::string_view secret, std::uint32_t shell_id);

}  // namespace velto::osc_auth

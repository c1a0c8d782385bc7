#pragma once
// Fixed inputs shared with the session server and the viewers. Changing any of them breaks
// every viewer's ability to open what this client seals.
#include <string_view>

#include "velto_core/build_config.hpp"

namespace velto_core {

inline constexpr std::string_view version = "0.4.3";
inline constexpr std::string_view program_name = "velto";

// Argon2id salt: these 64 ASCII bytes as they stand (the hex text is not decoded).
inline constexpr std::string_view argon2_salt =
    "b933cbef95f74f3b099d2249c7fb9a827e24f2e2dbfd474e8732e83258f6647d";
inline constexpr std::string_view chunk_nonce_label = "velto-chunk-nonce-v01";
inline constexpr std::string_view osc_token_label = "velto-osc-token-1";

// Diagnostic export (.vxl) key agreement.
inline constexpr std::string_view export_hkdf_salt = "velto-vxl";
inline constexpr std::string_view export_hkdf_info = "logs-v1";
inline constexpr std::string_view export_recipient_public_key_hex =
    "047cb11c5c26ea96b868576e1e0dfd348a855690bda9d7dc808fd89b8c1abd016a173079156a8ece83865d256e2b8"
    "e5ccabb7e971f11bcaa610847cadd2f0d2339";

// What the program reports as its platform: the build target's, decided at compile time.
#if defined(__APPLE__)
inline constexpr std::string_view target_os = "macos";
#elif defined(__linux__)
inline constexpr std::string_view target_os = "linux";
#else
inline constexpr std::string_view target_os = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view target_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view target_arch = "aarch64";
#else
inline constexpr std::string_view target_arch = "unknown";
#endif

// The build target's triple: it picks this platform's release archive, so a build for one
// system never installs a program built for another.
#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr std::string_view target_triple = "x86_64-apple-darwin";
#elif defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view target_triple = "aarch64-apple-darwin";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view target_triple = "x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view target_triple = "aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view target_triple = "unknown";
#endif

}  // namespace velto_core

#pragma once
// The plain SHA-256 digest of a byte string, as the text the protocol carries it in.
#include <string>
#include <string_view>

namespace velto::crypto {

// 64 lowercase hex digits of SHA-256(bytes). Throws std::logic_error only when OpenSSL fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace velto::crypto

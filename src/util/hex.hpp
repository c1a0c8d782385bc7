#pragma once
// The one hex codec. Encoding gives lowercase digits; decoding is strict, because keys typed by
// the user come through it: any character outside 0-9 a-f A-F, or an odd length, is an error
// rather than a byte silently guessed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::util {

// Two lowercase hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Hex text (either case) to bytes. Throws velto::Error "odd-length hex string" or
// "invalid hex at offset <n>: invalid digit found in string" (n counts characters, always even:
// the start of the pair holding the bad digit). The bytes decoded before a failure are wiped.
std::vector<std::uint8_t> hex_decode(std::string_view text);

}  // namespace velto::util

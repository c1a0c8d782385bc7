#pragma once
// Reading numbers typed on the command line. Decimal only: no hexadecimal, no surrounding
// spaces, no empty pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::cli {

// An optionally signed decimal integer whose value lies in 0..=max. On failure `reason` says
// why: "invalid digit found in string", "cannot parse integer from empty string",
// "number too large to fit in target type", "70000 is not in 0..=65535".
std::optional<std::uint64_t> parse_ranged_int(std::string_view text, std::uint64_t max,
                                              std::string* reason = nullptr);

// A TCP port a peer can reach, 1..=65535 (never 0); "0 is not in 1..=65535".
std::optional<std::uint16_t> parse_port(std::string_view text, std::string* reason = nullptr);

// A decimal number with optional sign, fraction and exponent (0.5, .5, 5e-1, 1.), or inf,
// infinity, nan in any letter case with an optional sign.
std::optional<double> parse_f64(std::string_view text);

}  // namespace velto::cli

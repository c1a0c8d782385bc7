/*
 * Parses command-line values without locale or stray-text tolerance. Integers go through one
 * shared routine that takes an optional sign and decimal digits only, accumulates within the
 * signed 64-bit range and then checks a caller's inclusive range, writing a reason string when the
 * caller passes one. Floats accept a sign, case-insensitive inf/infinity/nan, or a plain decimal
 * that std::from_chars must consume entirely.
 */
#include "cli/detail/values.hpp"

#include <charconv>
#include <limits>

namespace velto::cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Callers that only need success or failure pass null and no message is built.
void set_reason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

// Only `a` is lowercased, so `b` must already be lowercase.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_in_range(std::string_view text, std::uint64_t min,
                                            std::uint64_t max, std::string* reason) {
  if (text.empty()) {
    set_reason(reason, "cannot parse integer from empty string");
    return std::nullopt;
  }
  bool negative = false;
  std::string_view digits = text;
  // At most one sign is stripped; a second one is then rejected as an invalid digit.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    set_reason(reason, "invalid digit found in string");
    return std::nullopt;
  }
  // Accumulate as a signed 64-bit number, the widest the command line accepts.
  constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      set_reason(reason, "invalid digit found in string");
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests magnitude*10+d > limit (+1 when negative) without overflowing. For a negative number,
    // limit+1 admits 9223372036854775808; without the sign, 922337203685477580 followed by 8 is
    // rejected.
    if (magnitude > (limit + (negative ? 1 : 0) - d) / 10) {
      set_reason(reason, negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
      return std::nullopt;
    }
    magnitude = magnitude * 10 + d;
  }
  const std::string range = " is not in " + std::to_string(min) + "..=" + std::to_string(max);
  // "-0" falls through as 0, while any other negative value is reported with its sign.
  if (negative && magnitude != 0) {
    set_reason(reason, "-" + std::to_string(magnitude) + range);
    return std::nullopt;
  }
  if (magnitude < min || magnitude > max) {
    set_reason(reason, std::to_string(magnitude) + range);
    return std::nullopt;
  }
  return magnitude;
}

}  // namespace

std::optional<std::uint64_t> parse_ranged_int(std::string_view text, std::uint64_t max,
                                              std::string* reason) {
  return parse_in_range(text, 0, max, reason);
}

std::optional<std::uint16_t> parse_port(std::string_view text, std::string* reason) {
  // Zero is rejected, and UINT16_MAX caps the value so the narrowing cast cannot truncate.
  const auto value = parse_in_range(text, 1, UINT16_MAX, reason);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would also take "inf"/"nan(...)" spellings and a second sign; only plain
    // decimal forms reach it here.
    const char first = body.front();
    // Also rejects "+.": the body here is never empty but may lack digits.
    if (!is_digit(first) && first != '.') return std::nullopt;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Trailing text such as "1.5x" fails here even when from_chars succeeded on a prefix.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero, like a correctly rounded parse.
      const std::size_t exponent = body.find_first_of("eE");
      // "1e-400" counts as tiny and becomes 0.0, while "1e400" becomes infinity.
      const bool tiny = exponent != std::string_view::npos && exponent + 1 < body.size() &&
                        body[exponent + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
  }
  // The sign applies after every branch, so "-1e-400" gives -0.0 and "-nan" a negated NaN.
  return negative ? -value : value;
}

}  // namespace velto::cli

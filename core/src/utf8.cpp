#include "velto_core/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace velto_core {

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";
}

std::size_t utf8_sequence_length(std::string_view s, bool* incomplete) {
  if (incomplete) *incomplete = false;
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) {
      if (incomplete) *incomplete = true;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return need;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the maximal prefix of a valid sequence (at least one byte), then emit one U+FFFD.
    std::size_t skip = 1;
    while (i + skip < s.size() && skip < 4) {
      bool incomplete = false;
      utf8_sequence_length(s.substr(i, skip + 1), &incomplete);
      if (!incomplete) break;
      ++skip;
    }
    out.append(replacement);
    i += skip;
  }
  return out;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text.substr(i));
    bool space = false;
    if (len == 0) {
      len = 1;
    } else {
      char32_t c = static_cast<unsigned char>(text[i]);
      if (len > 1) c &= 0xFFu >> (len + 1);
      for (std::size_t k = 1; k < len; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      space = is_unicode_space(c);
    }
    if (!space) {
      first = std::min(first, i);
      end = i + len;
    }
    i += len;
  }
  return first < end ? text.substr(first, end - first) : std::string_view{};
}

}  // namespace velto_core

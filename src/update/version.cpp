#include "update/version.hpp"

#include <charconv>

namespace velto::update {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const auto second = rest.find('.');
  const auto major = number(text.substr(0, first));
  const auto minor = number(rest.substr(0, second));
  if (!major || !minor) return std::nullopt;
  std::optional<std::uint64_t> patch;
  if (second != std::string_view::npos) patch = number(rest.substr(second + 1));
  return Version{*major, *minor, patch.value_or(0)};
}

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  return a && b && *a > *b;
}

}  // namespace velto::update

#pragma once
// Release versions as the release manifest and the update cache give them: "major.minor.patch",
// read leniently (a "v" in front, a pre-release tail on the patch) and compared as numbers.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// One lowercase "v" in front is dropped; the text is split at its first two dots. Major and
// minor must each be decimal digits (a single "+" in front allowed) fitting in 64 bits, else
// there is no version; a patch that is missing or not such a number reads as 0 (so
// "1.2.3-beta" is 1.2.0).
std::optional<Version> parse_version(std::string_view text);

// True only when both texts are versions and `candidate` is the greater.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace velto::update

#pragma once
// Numeric session and user ids. They print as the bare decimal number: any width, fill or
// alignment a caller asks for is ignored.
#include <fmt/format.h>

#include <cstdint>
#include <ostream>

namespace velto_core {

struct Sid {
  std::uint32_t value = 0;
  friend constexpr bool operator==(Sid, Sid) = default;
  friend constexpr auto operator<=>(Sid, Sid) = default;
};

struct Uid {
  std::uint32_t value = 0;
  friend constexpr bool operator==(Uid, Uid) = default;
  friend constexpr auto operator<=>(Uid, Uid) = default;
};

std::ostream& operator<<(std::ostream& os, Sid id);
std::ostream& operator<<(std::ostream& os, Uid id);

}  // namespace velto_core

namespace velto_core::detail {
// Formats the wrapped number and ignores the caller's format spec.
template <class Id>
struct BareIdFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(Id id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.value);
  }
};
}  // namespace velto_core::detail

template <>
struct fmt::formatter<velto_core::Sid> : velto_core::detail::BareIdFormatter<velto_core::Sid> {};
template <>
struct fmt::formatter<velto_core::Uid> : velto_core::detail::BareIdFormatter<velto_core::Uid> {};

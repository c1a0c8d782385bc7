#pragma once
// ASCII case folding for protocol text (schemes, header names, level names), which compares
// case-insensitively whatever the user's locale.
#include <string>
#include <string_view>

namespace velto::util {

// `text` with A-Z folded to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velto::util

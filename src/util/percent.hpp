#pragma once
// Percent-encoding for the pieces of a URL built from text we do not control (an API key in a
// query, a session name in a path): one encoder, so every such piece is cut the same way.
#include <string>
#include <string_view>

namespace velto::util {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// `text` as exactly one path segment: percent_encode, and a segment of dots only ("." or
// "..") with its dots as %2E, so that no client or server folds it into the path around it.
std::string percent_encode_segment(std::string_view text);

}  // namespace velto::util

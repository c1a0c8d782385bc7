#pragma once
// The one Base64 codec: the standard alphabet with '=' padding and no line breaks. Decoding is
// strict, so that one text has one meaning: a length that is not a multiple of four, a
// character outside the alphabet, padding anywhere but at the end, or padding that hides
// non-zero bits is an error.
#include <string>
#include <string_view>

namespace velto::util {

std::string base64_encode(std::string_view bytes);

// Throws velto::Error "base64 length <n> is not a multiple of 4",
// "invalid base64 character at offset <n>" or "invalid base64 padding".
std::string base64_decode(std::string_view text);

}  // namespace velto::util

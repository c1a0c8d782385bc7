#pragma once
// Text pieces shared by the transcript parsers: the texts of message content arrays, and the
// short id prefixes their log lines show.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tracker {

// The "text" of every element whose "type" is "text" and whose "text" is a string, in order;
// empty when the value is not an array.
std::vector<std::string> collect_text_parts(const nlohmann::json& items);

// The first n characters (code points) of a UTF-8 text; the whole text when shorter.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace velto::tracker

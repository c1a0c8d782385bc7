#pragma once
// JSON from users and other programs, bounded in nesting: nlohmann's writer and the code that
// walks a document recurse once per level, so hostile input could otherwise exhaust the stack.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/error.hpp"

namespace velto::util {

// Arrays and objects nested this deep or deeper are refused.
inline constexpr std::size_t json_nesting_limit = 128;

// True when brackets outside strings reach the limit. Exact for valid JSON; for invalid text
// either answer is fine, since the parser refuses it anyway.
bool json_nests_too_deep(std::string_view text);

// True when `value` holds arrays and objects nested json_nesting_limit deep or deeper (a value
// built in memory, before it is written). Walks without recursion.
bool json_value_nests_too_deep(const nlohmann::json& value);

// `text` parsed, or a discarded value when it is not JSON or nests too deep.
nlohmann::json parse_json_or_discard(std::string_view text);

// A text that is not JSON at all, as opposed to JSON of another shape. The message says where
// reading stopped, never what was read there (the JSON library quotes it raw):
// "not JSON (syntax error at line 1, column 1)".
class NotJson : public Error {
 public:
  using Error::Error;
};

// `text` as one JSON document, `watch` as the JSON library's parser callback. Throws NotJson
// when it does not parse. Nesting is the caller's to bound (json_nests_too_deep) first.
nlohmann::json parse_json_text(std::string_view text,
                               const nlohmann::json::parser_callback_t& watch = nullptr);

}  // namespace velto::util

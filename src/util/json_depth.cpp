#include "util/json_depth.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velto::util {

bool json_nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= json_nesting_limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool json_value_nests_too_deep(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (depth + 1 >= json_nesting_limit) return true;
    for (const auto& child : *item) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

nlohmann::json parse_json_or_discard(std::string_view text) {
  if (json_nests_too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json parse_json_text(std::string_view text,
                               const nlohmann::json::parser_callback_t& watch) {
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::parse_error& e) {
    // `byte` counts from 1 and may point one past the end (a text cut short).
    const std::size_t stop = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    const std::string_view before = text.substr(0, stop);
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        stop - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    throw NotJson("not JSON (syntax error at line " + std::to_string(line) + ", column " +
                  std::to_string(column) + ")");
  } catch (const nlohmann::json::exception&) {
    throw NotJson("not JSON");
  }
}

}  // namespace velto::util

#include "tracker/detail/text_parts.hpp"

#include <nlohmann/json.hpp>

namespace velto::tracker {

std::vector<std::string> collect_text_parts(const nlohmann::json& items) {
  std::vector<std::string> parts;
  if (!items.is_array()) return parts;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto text = item.find("text");
    if (type != item.end() && *type == "text" && text != item.end() && text->is_string()) {
      parts.push_back(text->get<std::string>());
    }
  }
  return parts;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, pos);
}

}  // namespace velto::tracker

/*
 * Checks the nesting depth on the raw text first, so the parser never builds a document too deep
 * to walk later.
 */
#include "func/detail/json_read.hpp"

#include "util/error.hpp"
#include "util/json_depth.hpp"

namespace velto::func {

nlohmann::json read_json_document(std::string_view text) {
  if (util::json_nests_too_deep(text)) {
    throw Error("JSON nests arrays and objects " + std::to_string(util::json_nesting_limit) +
                " or more levels deep");
  }
  return util::parse_json_text(text);
}

}  // namespace velto::func

#pragma once
// Reading one JSON document from text given by a user or a peer, with a bound on nesting so
// that hostile input cannot exhaust the stack of the code that later walks or writes it.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velto::func {

// `text` as one complete JSON document; white space around it is allowed. Documents nested
// util::json_nesting_limit levels deep are refused. Object keys end up
// in ascending byte order; of repeated keys the last one wins. Throws util::NotJson when the
// text is not valid JSON or has anything but white space after the document, velto::Error
// when it nests too deep.
nlohmann::json read_json_document(std::string_view text);

}  // namespace velto::func

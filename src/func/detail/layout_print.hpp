#pragma once
// How `func` results are printed: the indented JSON form every subcommand uses, and the two
// layout forms of `show-layout` and `show-tree`. None of them fails.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <ostream>

namespace velto::func {

// The value as indented JSON (two spaces a level, keys in ascending order, non-ASCII written
// as it is, except DEL and the C1 controls, escaped as console::escape_control does) and a line
// feed; an empty line should the writing fail.
void print_pretty_json(const nlohmann::json& value, std::ostream& out);

// "(no layout)" for null, else print_pretty_json.
void print_layout_ascii(const nlohmann::json& layout, std::ostream& out);

// One line per node, indented two spaces per level: a number is a leaf, an object prints its
// "type" (with its non-negative integer "key") and then its "children", "left" and "right" one
// level deeper; anything else is an unknown node.
void print_layout_tree(const nlohmann::json& node, std::size_t depth, std::ostream& out);

}  // namespace velto::func

#include "func/detail/layout_print.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/console.hpp"

namespace velto::func {
namespace {

using nlohmann::json;

// Only integers that fit an unsigned 64-bit number count; negative ones and numbers written
// with a fraction or exponent do not.
std::optional<std::uint64_t> as_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string indent(std::size_t depth) { return std::string(depth * 2, ' '); }

void print_node_line(const json& node, std::size_t depth, std::ostream& out) {
  if (node.is_number()) {
    out << indent(depth) << "leaf [" << as_u64(node).value_or(0) << "]\n";
    return;
  }
  if (!node.is_object()) {
    out << indent(depth) << "(unknown node)\n";
    return;
  }
  const auto type = node.find("type");
  if (type == node.end() || !type->is_string()) return;  // its children still print
  // The viewer's text: escaped and capped before it reaches the terminal.
  out << indent(depth)
      << console::escape_control(type->get_ref<const std::string&>(), console::remote_text);
  if (const auto key = node.find("key"); key != node.end()) {
    if (const auto k = as_u64(*key)) out << " [" << *k << "]";
  }
  out << '\n';
}

}  // namespace

void print_pretty_json(const json& value, std::ostream& out) {
  std::string text;
  try {
    text = value.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    text.clear();
  }
  // The writer escapes C0 controls inside strings but passes DEL and the C1 controls (U+009B
  // starts an escape sequence on some terminals); the viewer's strings must not reach the
  // terminal raw. The line feeds of the indented form stay.
  out << console::escape_control(text, {.keep_line_feeds = true}) << '\n';
}

void print_layout_ascii(const json& layout, std::ostream& out) {
  if (layout.is_null()) {
    out << "(no layout)\n";
    return;
  }
  print_pretty_json(layout, out);
}

// Depth first with an explicit stack, so a deeply nested reply cannot exhaust the call stack.
void print_layout_tree(const json& node, std::size_t depth, std::ostream& out) {
  std::vector<std::pair<const json*, std::size_t>> pending{{&node, depth}};
  while (!pending.empty()) {
    const auto [current, level] = pending.back();
    pending.pop_back();
    print_node_line(*current, level, out);
    if (!current->is_object()) continue;
    // Pushed in reverse so that children come out first, in order, then left, then right.
    if (const auto right = current->find("right"); right != current->end()) {
      pending.emplace_back(&*right, level + 1);
    }
    if (const auto left = current->find("left"); left != current->end()) {
      pending.emplace_back(&*left, level + 1);
    }
    if (const auto children = current->find("children");
        children != current->end() && children->is_array()) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) {
        pending.emplace_back(&*it, level + 1);
      }
    }
  }
}

}  // namespace velto::func

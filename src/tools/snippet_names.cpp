#include "tools/detail/snippet_names.hpp"

#include <re2/re2.h>

#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

bool is_plain_name(std::string_view name) {
  static const RE2 pattern(R"([\pL\pN_-]+)");
  if (!RE2::FullMatch(name, pattern)) return false;
  constexpr std::string_view helper = "_velto_";
  constexpr std::string_view wrapper = "_wrap";
  return !(name.starts_with(helper) && name.ends_with(wrapper));
}

}  // namespace

std::vector<std::string> snippet_hook_names(std::string_view snippet) {
  std::vector<std::string> names;
  while (!snippet.empty()) {
    const auto end = snippet.find('\n');
    const auto line = velto_core::trim_unicode_space(snippet.substr(0, end));
    snippet.remove_prefix(end == std::string_view::npos ? snippet.size() : end + 1);

    constexpr std::string_view alias = "alias ";
    if (line.starts_with(alias)) {
      if (const auto eq = line.find('=', alias.size()); eq != std::string_view::npos) {
        names.emplace_back(line.substr(alias.size(), eq - alias.size()));
      }
    }
    if (const auto parens = line.find("()"); parens != std::string_view::npos) {
      const auto name = velto_core::trim_unicode_space(line.substr(0, parens));
      if (is_plain_name(name)) names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace velto::tools

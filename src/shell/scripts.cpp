/*
 * Serves the scripts built into the program, and looks up the text of one by its file name with a
 * linear search.
 */
#include "shell/detail/scripts.hpp"

#include <algorithm>
#include <string>

#include "shell/embedded_scripts.hpp"
#include "util/error.hpp"

namespace velto::shell {

std::span<const EmbeddedScript> embedded_scripts() { return embedded::all; }

std::string_view embedded_script(std::string_view file) {
  const auto scripts = embedded_scripts();
  const auto found = std::find_if(scripts.begin(), scripts.end(),
                                  [&](const EmbeddedScript& s) { return s.file == file; });
  // The first entry with that name wins, and an unknown name throws.
  if (found == scripts.end()) throw Error("no embedded script " + std::string(file));
  return found->text;
}

}  // namespace velto::shell

#pragma once
// The fixed texts of the shell integration's scripts. They live as real files under
// src/shell/scripts (so they can be linted and read as scripts) and are embedded into the
// program at build time.
#include <span>
#include <string_view>

namespace velto::shell {

struct EmbeddedScript {
  std::string_view file;  // its file name under src/shell/scripts, e.g. "open.sh"
  std::string_view text;
};

// Every embedded script, sorted by file name.
std::span<const EmbeddedScript> embedded_scripts();

// The text of the embedded script `file`; throws velto::Error "no embedded script <file>"
// when there is none (a build that lost a script file).
std::string_view embedded_script(std::string_view file);

}  // namespace velto::shell

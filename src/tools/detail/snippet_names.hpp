#pragma once
// The command names a tool's zsh snippet defines, as the command-suggestion hooks see them.
#include <string>
#include <string_view>
#include <vector>

namespace velto::tools {

// Scans `snippet` line by line (each line trimmed) and returns, in order and with repeats:
// for a line starting "alias " with a "=" later, the text between them; for a line holding
// "()", the trimmed text before the first "()" when it is made only of letters and digits (any
// script), "-" and "_", except helper names "_velto_..._wrap". A line may give one of each.
std::vector<std::string> snippet_hook_names(std::string_view snippet);

}  // namespace velto::tools

#include "tools/suggestions.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tools/catalog.hpp"
#include "tools/detail/snippet_names.hpp"

namespace velto::tools {

namespace {

struct Entry {
  std::string name;  // the command word that triggers the suggestion
  std::string_view id;
  std::string_view display_name;
};

// "    NAME) printf '\033]7341;auth=%s;ID;NAME;DISPLAY\007' "$VELTO_OSC_AUTH" ;;"
// Names and display names come from the catalog only.
void append_case_line(std::string& out, const Entry& entry) {
  out += "    " + entry.name + ") printf '\\033]7341;auth=%s;";
  out += entry.id;
  out += ";" + entry.name + ";";
  out += entry.display_name;
  out += "\\007' \"$VELTO_OSC_AUTH\" ;;\n";
}

constexpr std::string_view widget = R"zsh(
# Case-insensitive command resolution: lowercase the first word before execution.
# On case-insensitive filesystems (macOS), LS resolves to /bin/ls directly,
# bypassing aliases. This ZLE widget rewrites the command so aliases apply.
_velto_known_command() {
  (( ${+commands[$1]} || ${+aliases[$1]} || ${+functions[$1]} || ${+builtins[$1]} ))
}
_velto_accept_line() {
  local cmd="${BUFFER%%[[:space:]]*}"
  local lower="${cmd:l}"
  if [[ -n "$cmd" && "$lower" != "$cmd" && "$cmd" != *[=/]* ]] &&
      ! _velto_known_command "$cmd" && _velto_known_command "$lower"; then
    BUFFER="${lower}${BUFFER:${#cmd}}"
  fi
  zle .accept-line
}
zle -N accept-line _velto_accept_line
)zsh";

constexpr std::string_view csvlens_block =
    R"zsh(  if [[ "$1" == cat\ *.csv || "$1" == cat\ *.tsv ]]; then
    [[ -z "${_velto_suggested[csvlens]}" ]] && \
      printf '\033]7341;auth=%s;csvlens;cat *.csv;csvlens\007' "$VELTO_OSC_AUTH"
    _velto_suggested[csvlens]=1
  fi
)zsh";

constexpr std::string_view fzf_make_block =
    R"zsh(  if [[ "$1" == make\ * || "$1" == make ]]; then
    [[ -z "${_velto_suggested[fzf_make]}" ]] && \
      printf '\033]7341;auth=%s;fzf_make;make;fzf-make\007' "$VELTO_OSC_AUTH"
    _velto_suggested[fzf_make]=1
  fi
)zsh";

}  // namespace

std::string render_zshrc_suggestions(const ToolState& state) {
  std::vector<Entry> commands;
  for (const ToolSpec& tool : tool_catalog()) {
    if (contains(state.detected, tool.id) || tool.detect.kind == ToolDetect::Kind::Path) continue;
    const bool seen = std::any_of(commands.begin(), commands.end(),
                                  [&](const Entry& e) { return e.name == tool.detect.binary; });
    if (!seen) commands.push_back({std::string(tool.detect.binary), tool.id, tool.display_name});
  }

  std::vector<Entry> hooks;
  for (const ToolSpec& tool : tool_catalog()) {
    if (contains(state.detected, tool.id) || !tool.zshrc_snippet) continue;
    for (auto& name : snippet_hook_names(*tool.zshrc_snippet)) {
      const bool is_command = std::any_of(commands.begin(), commands.end(),
                                          [&](const Entry& e) { return e.name == name; });
      if (!is_command) hooks.push_back({std::move(name), tool.id, tool.display_name});
    }
  }
  const bool csvlens = !contains(state.detected, "csvlens");
  const bool fzf_make = !contains(state.detected, "fzf_make");

  std::string out = "command_not_found_handler() {\n";
  if (!commands.empty()) {
    out += "  case \"$1\" in\n";
    for (const auto& entry : commands) append_case_line(out, entry);
    out += "  esac\n";
  }
  out += "  echo \"zsh: command not found: $1\" >&2\n  return 127\n}\n";
  out += widget;

  if (hooks.empty() && !csvlens && !fzf_make) return out;
  out +=
      "typeset -gA _velto_suggested\n"
      "_velto_suggest_preexec() {\n"
      "  local cmd=\"${1%% *}\"\n"
      "  [[ -n \"${_velto_suggested[$cmd]}\" ]] && return\n"
      "  case \"$cmd\" in\n";
  for (const auto& entry : hooks) append_case_line(out, entry);
  out += "  esac\n  _velto_suggested[$cmd]=1\n";
  if (csvlens) out += csvlens_block;
  if (fzf_make) out += fzf_make_block;
  out += "}\nautoload -Uz add-zsh-hook\nadd-zsh-hook preexec _velto_suggest_preexec\n";
  return out;
}

}  // namespace velto::tools

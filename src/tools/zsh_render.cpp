#include "tools/zsh_render.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "log/logging.hpp"
#include "tools/catalog.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "tools/setting_values.hpp"
#include "util/console.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;
using util::shell_quote;

std::optional<fs::path> data_dir() {
  try {
    return velto_data_dir();
  } catch (const std::exception& e) {
    log::warn(logger(), "no tool data directory for the zsh integration", {{"err", e}});
    return std::nullopt;
  }
}

const Settings* stored_settings(const ToolConfig& config, std::string_view id) {
  auto it = config.tools.find(std::string(id));
  return it == config.tools.end() ? nullptr : &it->second.settings;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A script setting from the user's own ~/.zshrc; stored or remote settings never supply one.
std::string host_script(const ToolState& state, std::string_view key) {
  auto tool = state.host_settings.find("oh_my_zsh");
  if (tool == state.host_settings.end()) return {};
  auto it = tool->second.find(std::string(key));
  if (it == tool->second.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// The bin directory first on PATH and there only: a reload that sources the file again does
// not add it once more. The file is sourced after the user's own ~/.zshrc, so the line runs
// under zsh's own options (emulate -L in a function of its own): ksh_arrays would take the
// first entry for the whole list, sh_word_split would split an entry holding a space, and an
// unquoted expansion would drop the empty entries.
std::string path_line(const fs::path& bin) {
  const std::string quoted = shell_quote(bin.string());
  return "() { emulate -L zsh; path=(" + quoted + " \"${(@)path:#" + quoted + "}\") }\n";
}

// One optional framework plugin: loaded when switched on and present; never fetched here
// (the framework's install clones it once).
std::string plugin_lines(const std::string& enabled, std::string_view plugin) {
  const std::string name(plugin);
  return "  if [ " + shell_quote(enabled) + " = \"true\" ] && [[ -d \"$_omz_custom/plugins/" +
         name + "\" || -d \"$ZSH/plugins/" + name + "\" ]]; then\n" +
         "    _omz_plugins=\"$_omz_plugins " + name + "\"\n  fi\n";
}

std::string framework_block(const Settings& effective, const Settings* stored,
                            const ToolState& state) {
  const auto data = data_dir();
  const std::string dir = data ? (*data / "oh-my-zsh").string() : std::string();
  const auto setting = [&](std::string_view key) {
    return render_tool_settings("oh_my_zsh", key, effective, stored);
  };
  const std::string theme = shell_quote(setting("theme"));
  std::string out = "\n";
  out += "_VELTO_OMZ_DIR=${VELTO_OH_MY_ZSH_DIR:-" + shell_quote(dir) + "}\n";
  out += R"zsh(_VELTO_OMZ_SCRIPT="$_VELTO_OMZ_DIR/oh-my-zsh.sh"
if [[ -f "$_VELTO_OMZ_SCRIPT" ]] && (( $(wc -c < "$_VELTO_OMZ_SCRIPT") > 100 )); then
  export ZSH="$_VELTO_OMZ_DIR"
elif [[ -f "$HOME/.oh-my-zsh/oh-my-zsh.sh" ]]; then
  export ZSH="$HOME/.oh-my-zsh"
fi
unset _VELTO_OMZ_SCRIPT
if [[ -n "$ZSH" && -f "$ZSH/oh-my-zsh.sh" ]]; then
  export ZSH_CACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/oh-my-zsh"
  mkdir -p "$ZSH_CACHE_DIR" 2>/dev/null
  export ZSH_COMPDUMP="$ZSH_CACHE_DIR/.zcompdump"
  ZSH_DISABLE_COMPFIX=true
  skip_global_compinit=1
  setopt promptsubst 2>/dev/null
  _omz_plugins="git docker docker-compose kubectl npm yarn node python pip rust golang sudo extract history copypath copyfile jsontools encode64 urltools fancy-ctrl-z"
  _omz_custom="${ZSH_CUSTOM:-$ZSH/custom}"
)zsh";
  out += plugin_lines(setting("autosuggestions"), "zsh-autosuggestions");
  out += plugin_lines(setting("syntax_highlighting"), "zsh-syntax-highlighting");
  out += "  " + host_script(state, "settings_script") + "\n";
  out += "  " + host_script(state, "zstyle_lines") + "\n";
  out += R"zsh(  if [[ -n "$ZSH_VERSION" ]] && (( ${+functions[omz_urlencode]} )); then
    # oh-my-zsh already loaded — just override theme and load missing plugins
)zsh";
  out += "    ZSH_THEME=" + theme + "\n";
  out += R"zsh(    for _p in ${=_omz_plugins}; do
      [[ -n "${fpath[(r)*plugins/$_p]}" ]] && continue
      _pd="${ZSH_CUSTOM:-$ZSH/custom}/plugins/$_p"
      [[ -d "$_pd" ]] || _pd="$ZSH/plugins/$_p"
      if [[ -d "$_pd" ]]; then
        fpath=("$_pd" $fpath)
        [[ -f "$_pd/$_p.plugin.zsh" ]] && source "$_pd/$_p.plugin.zsh"
      fi
    done
    unset _p _pd
    plugins=(${=_omz_plugins})
    [[ -f "$ZSH/themes/$ZSH_THEME.zsh-theme" ]] && source "$ZSH/themes/$ZSH_THEME.zsh-theme" 2>/dev/null
  else
)zsh";
  out += "    ZSH_THEME=" + theme + "\n";
  out += R"zsh(    plugins=(${=_omz_plugins})
    source "$ZSH/oh-my-zsh.sh"
  fi
)zsh";
  out += "  " + host_script(state, "bindkey_lines") + "\n";
  out += "  unset _omz_plugins _omz_custom\nfi";
  return out;
}

void append_custom_aliases(std::string& out, const ToolSpec& tool, const Settings* stored) {
  if (!stored) return;
  auto it = stored->find("custom_aliases");
  if (it == stored->end() || !it->second.is_string()) return;
  const std::string target(tool.detect.kind == ToolDetect::Kind::Path ? tool.id
                                                                      : tool.detect.binary);
  const std::string list = it->second.get<std::string>();
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = velto_core::trim_unicode_space(rest.substr(0, comma));
    if (valid_alias_name(name)) {
      const std::string a(name);
      out += "(( ! ${+aliases[" + a + "]} )) && ! (( ${+functions[" + a + "]} )) && alias " + a +
             "=" + target + "\n";
    } else if (!name.empty()) {
      const std::string shown = console::escape_control(name);
      log::warn(logger(), "invalid custom alias name, skipped",
                {{"tool", tool.id}, {"alias", shown}});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

bool setting_flag(std::string_view key, const Settings& effective, const Settings* stored) {
  const std::string name(key);
  for (const Settings* layer : {stored, &effective}) {
    if (!layer) continue;
    if (auto it = layer->find(name); it != layer->end()) {
      return it->second.is_boolean() && it->second.get<bool>();
    }
  }
  return false;
}

std::string render_tool_settings(std::string_view tool_id, std::string_view key,
                                 const Settings& effective, const Settings* stored) {
  if (key != "delta_flags") {
    return checked_setting(tool_id, key, setting_text(stored, effective, key));
  }
  std::vector<std::string> flags;
  if (setting_flag("side_by_side", effective, stored)) flags.emplace_back("--side-by-side");
  if (setting_flag("line_numbers", effective, stored)) flags.emplace_back("--line-numbers");
  // The theme becomes a single-quoted word inside GIT_PAGER, which git hands to sh.
  const std::string theme =
      checked_setting(tool_id, "theme", setting_text(stored, effective, "theme"));
  if (!theme.empty()) flags.push_back("--syntax-theme='" + theme + "'");
  std::string out;
  for (const auto& flag : flags) {
    if (!out.empty()) out += ' ';
    out += flag;
  }
  return out;
}

std::string fill_snippet(std::string_view tool_id, std::string_view snippet,
                         const Settings& effective, const Settings* stored) {
  static constexpr std::string_view open = "{config.";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = snippet.find(open, pos);
    if (start == std::string_view::npos) break;
    std::size_t end = start + open.size();
    while (end < snippet.size() && word_char(snippet[end])) ++end;
    if (end == start + open.size() || end >= snippet.size() || snippet[end] != '}') {
      out += snippet.substr(pos, end - pos);  // not a placeholder: kept as it is
      pos = end;
      continue;
    }
    const std::string_view key = snippet.substr(start + open.size(), end - start - open.size());
    out += snippet.substr(pos, start - pos);
    out += shell_quote(render_tool_settings(tool_id, key, effective, stored));
    pos = end + 1;
  }
  out += snippet.substr(pos);
  return out;
}

void render_tool_section(std::string& out, std::string_view id, const ToolConfig& config,
                         const ToolState& state, bool sandboxed,
                         const std::set<std::string, std::less<>>& in_velto_bin) {
  const ToolSpec* tool = find_tool(id);
  if (!tool) return;
  const bool render = in_velto_bin.contains(id) || tool->detect.kind == ToolDetect::Kind::Path ||
                      (!sandboxed && contains(state.global, id));
  if (!render || !tool->zshrc_snippet) return;
  const Settings effective = effective_settings(id, config, state, sandboxed);
  const Settings* stored = stored_settings(config, id);
  out += id == "oh_my_zsh" ? framework_block(effective, stored, state)
                           : fill_snippet(id, *tool->zshrc_snippet, effective, stored);
  out += '\n';
  append_custom_aliases(out, *tool, stored);
}

std::string render_zshrc_tools(const ToolConfig& config, const ToolState& state, bool sandboxed) {
  const auto data = data_dir();
  const std::string path = data ? path_line(*data / "bin") : std::string();
  std::string out = "\n# === velto tool integrations ===\n" + path;
  out += "unfunction cat ls top htop du git traceroute mtr kafka 2>/dev/null\n";
  out += "unalias cat ls cd ll la lt lg less top htop du traceroute mtr kafka 2>/dev/null\n";
  const std::set<std::string, std::less<>> in_bin(state.in_velto_bin.begin(),
                                                  state.in_velto_bin.end());
  for (const auto& id : state.enabled) {
    if (id != "atuin") render_tool_section(out, id, config, state, sandboxed, in_bin);
  }
  if (contains(state.enabled, "atuin")) {
    render_tool_section(out, "atuin", config, state, sandboxed, in_bin);
  }
  out += "\n# Keep velto-managed tools ahead of host tools after init\n" + path;
  return out;
}

}  // namespace velto::tools

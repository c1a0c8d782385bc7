/*
 * Holds the fixed table of every tool the program knows: how to detect it, its install methods,
 * its default settings as JSON text, its shell snippet and whether it is optional. Small constexpr
 * helpers build detection rules and the common cargo and brew methods so each row stays short.
 * Lookups scan the table by id, and binary_name picks the name a tool goes by, falling back to the
 * id for tools detected by a file path.
 */
#include "tools/catalog.hpp"

#include <array>

#include "tools/detail/zsh_snippets.hpp"

namespace velto::tools {

namespace {

using Os = InstallOs;
using Kind = ToolDetect::Kind;

// A rule naming a program to detect, with the file left empty; path() is the converse, naming a
// file such as ~/.oh-my-zsh/oh-my-zsh.sh with no program.
constexpr ToolDetect binary(std::string_view program) { return {Kind::Binary, program, {}}; }
constexpr ToolDetect path(std::string_view file) { return {Kind::Path, {}, file}; }

// cargo methods are never tied to one system; brew takes the system from the caller because some
// rows mark it macOS only and others Any.
constexpr InstallMethod cargo(std::string_view package, std::string_view extra = {}) {
  return {"cargo", package, "cargo", extra, Os::Any};
}
constexpr InstallMethod brew(std::string_view package, Os os, std::string_view extra = {}) {
  return {"brew", package, "brew", extra, os};
}

// Each array holds one tool's install methods. Entries marked macOS sit beside Linux or Any ones,
// so bat and eza, for example, keep a cargo method outside macOS.
constexpr InstallMethod atuin_install[] = {cargo("atuin")};
// The framework's two extra plugins are cloned here, once, from pinned tags over https; the
// shells only load them when present.
constexpr InstallMethod oh_my_zsh_install[] = {
    {"script", "oh-my-zsh", "curl",
     R"cmd(curl --proto '=https' --tlsv1.2 -fsSL -o "$2" https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/install.sh && sh "$2" --unattended && { p="$ZSH/custom/plugins"; [ -d "$p/zsh-autosuggestions" ] || GIT_TERMINAL_PROMPT=0 git clone -q --depth=1 --branch v0.7.0 https://github.com/zsh-users/zsh-autosuggestions "$p/zsh-autosuggestions"; [ -d "$p/zsh-syntax-highlighting" ] || GIT_TERMINAL_PROMPT=0 git clone -q --depth=1 --branch 0.7.1 https://github.com/zsh-users/zsh-syntax-highlighting "$p/zsh-syntax-highlighting"; true; })cmd",
     Os::Any}};
constexpr InstallMethod git_delta_install[] = {cargo("git-delta")};
// Lazygit has no cargo method: brew on macOS, or pacman or dnf on Linux.
constexpr InstallMethod lazygit_install[] = {brew("lazygit", Os::MacOs),
                                             {"pacman", "lazygit", "pacman", {}, Os::Linux},
                                             {"dnf", "lazygit", "dnf", {}, Os::Linux}};
constexpr InstallMethod bat_install[] = {brew("bat", Os::MacOs), cargo("bat")};
constexpr InstallMethod eza_install[] = {brew("eza", Os::MacOs), cargo("eza")};
constexpr InstallMethod zoxide_install[] = {cargo("zoxide")};
// bottom's cargo method carries "--locked" in the extra field.
constexpr InstallMethod btm_install[] = {cargo("bottom", "--locked")};
constexpr InstallMethod dua_install[] = {cargo("dua-cli")};
constexpr InstallMethod csvlens_install[] = {cargo("csvlens")};
constexpr InstallMethod trippy_install[] = {cargo("trippy")};
constexpr InstallMethod oha_install[] = {cargo("oha")};
// Here cargo comes before brew, the reverse of bat, eza and rainfrog.
constexpr InstallMethod joshuto_install[] = {cargo("joshuto"), brew("joshuto", Os::MacOs)};
constexpr InstallMethod fzf_make_install[] = {cargo("fzf-make")};
constexpr InstallMethod oxker_install[] = {cargo("oxker")};
constexpr InstallMethod rainfrog_install[] = {brew("rainfrog", Os::MacOs), cargo("rainfrog")};
// Package names differ per manager: "taskwarrior" for apt, "task" elsewhere; this apt entry names
// "apt-get" where newsboat's names "apt".
constexpr InstallMethod taskwarrior_install[] = {brew("task", Os::MacOs, "keep"),
                                                 {"apt", "taskwarrior", "apt-get", {}, Os::Linux},
                                                 {"pacman", "task", "pacman", {}, Os::Linux},
                                                 {"dnf", "task", "dnf", {}, Os::Linux}};
constexpr InstallMethod eilmeldung_install[] = {cargo("eilmeldung")};
constexpr InstallMethod newsboat_install[] = {brew("newsboat", Os::MacOs, "keep"),
                                              {"apt", "newsboat", "apt", {}, Os::Linux},
                                              {"pacman", "newsboat", "pacman", {}, Os::Linux},
                                              {"dnf", "newsboat", "dnf", {}, Os::Linux}};
constexpr InstallMethod minesweep_install[] = {cargo("minesweep")};
// pipx is the only method, on any system.
constexpr InstallMethod cursewords_install[] = {{"pipx", "cursewords", "pipx", {}, Os::Any}};
constexpr InstallMethod yozefu_install[] = {cargo("yozefu")};
constexpr InstallMethod binsider_install[] = {brew("binsider", Os::MacOs), cargo("binsider")};
constexpr InstallMethod mitmproxy_install[] = {brew("mitmproxy", Os::MacOs),
                                               {"pipx", "mitmproxy", "pipx", {}, Os::Any}};
constexpr InstallMethod goaccess_install[] = {brew("goaccess", Os::MacOs, "keep"),
                                              {"apt", "goaccess", "apt-get", {}, Os::Linux}};
// The go method pins a tagged module version in the package text.
constexpr InstallMethod termshark_install[] = {
    brew("termshark", Os::MacOs),
    {"go", "github.com/gcla/termshark/v2/cmd/termshark@v2.4.0", "go", {}, Os::Any}};
// The script refuses to run when $HOME/.local/bin/llmfit already exists as a file or link,
// downloads the installer to "$2", runs it with --local, then moves the result into "$1/llmfit".
constexpr InstallMethod llmfit_install[] = {
    brew("llmfit", Os::Any),
    {"script", "llmfit", "curl",
     R"cmd(t="$HOME/.local/bin/llmfit"; if [ -e "$t" ] || [ -L "$t" ]; then echo "$t exists; not moving it" >&2; exit 1; fi; curl --proto '=https' --tlsv1.2 -fsSL -o "$2" https://raw.githubusercontent.com/AlexsJones/llmfit/main/install.sh && sh "$2" --local && mv -f "$t" "$1/llmfit")cmd",
     Os::Any}};
// Two brew methods on any system: the tap-qualified name first, then the plain one.
constexpr InstallMethod lazydocker_install[] = {
    brew("jesseduffield/lazydocker/lazydocker", Os::Any), brew("lazydocker", Os::Any)};

// An empty JSON object for tools with no settings of their own.
constexpr std::string_view no_settings = "{}";

// The size must match the 28 rows. The first seven rows end in false and are the defaults
// bootstrap installs; every later row is optional. Detected program names can differ from ids
// (trippy looks for "trip", yozefu for "yozf", git_delta for "delta"). mitmproxy alone has no
// snippet. The atuin JSON is what render_atuin_config parses for its defaults.
constexpr std::array<ToolSpec, 28> catalog = {{
    {"atuin", "Atuin", binary("atuin"), atuin_install,
     R"({"filter_mode":"global","search_mode":"fuzzy","style":"compact"})", snippets::atuin, false},
    {"oh_my_zsh", "Oh My Zsh", path("~/.oh-my-zsh/oh-my-zsh.sh"), oh_my_zsh_install,
     R"({"theme":"robbyrussell","autosuggestions":true,"syntax_highlighting":true,"settings_script":"","zstyle_lines":"","bindkey_lines":""})",
     snippets::oh_my_zsh, false},
    {"git_delta", "git-delta", binary("delta"), git_delta_install,
     R"({"side_by_side":false,"line_numbers":true,"theme":"Dracula"})", snippets::git_delta, false},
    {"lazygit", "Lazygit", binary("lazygit"), lazygit_install, no_settings, snippets::lazygit,
     false},
    {"bat", "bat", binary("bat"), bat_install,
     R"({"theme":"Dracula","page_output":false,"git_integration":true,"line_numbers":true})",
     snippets::bat, false},
    {"eza", "eza", binary("eza"), eza_install, R"({"icons":false})", snippets::eza, false},
    {"zoxide", "zoxide", binary("zoxide"), zoxide_install, no_settings, snippets::zoxide, false},
    {"btm", "bottom", binary("btm"), btm_install, no_settings, snippets::btm, true},
    {"dua", "dua", binary("dua"), dua_install, no_settings, snippets::dua, true},
    {"csvlens", "csvlens", binary("csvlens"), csvlens_install, no_settings, snippets::csvlens,
     true},
    {"trippy", "trippy", binary("trip"), trippy_install, no_settings, snippets::trippy, true},
    {"oha", "oha", binary("oha"), oha_install, no_settings, snippets::oha, true},
    {"joshuto", "joshuto", binary("joshuto"), joshuto_install, no_settings, snippets::joshuto,
     true},
    {"fzf_make", "fzf-make", binary("fzf-make"), fzf_make_install, no_settings, snippets::fzf_make,
     true},
    {"oxker", "oxker", binary("oxker"), oxker_install, no_settings, snippets::oxker, true},
    {"rainfrog", "rainfrog", binary("rainfrog"), rainfrog_install, no_settings, snippets::rainfrog,
     true},
    {"taskwarrior", "Taskwarrior", binary("task"), taskwarrior_install, no_settings,
     snippets::taskwarrior, true},
    {"eilmeldung", "eilmeldung", binary("eilmeldung"), eilmeldung_install, no_settings,
     snippets::eilmeldung, true},
    {"newsboat", "Newsboat", binary("newsboat"), newsboat_install, no_settings, snippets::newsboat,
     true},
    {"minesweep", "minesweep", binary("minesweep"), minesweep_install, no_settings,
     snippets::minesweep, true},
    {"cursewords", "cursewords", binary("cursewords"), cursewords_install, no_settings,
     snippets::cursewords, true},
    {"yozefu", "yozefu", binary("yozf"), yozefu_install, no_settings, snippets::yozefu, true},
    {"binsider", "binsider", binary("binsider"), binsider_install, no_settings, snippets::binsider,
     true},
    {"mitmproxy", "mitmproxy", binary("mitmproxy"), mitmproxy_install, no_settings, std::nullopt,
     true},
    {"goaccess", "goaccess", binary("goaccess"), goaccess_install, no_settings, snippets::goaccess,
     true},
    {"termshark", "termshark", binary("termshark"), termshark_install, no_settings,
     snippets::termshark, true},
    {"llmfit", "llmfit", binary("llmfit"), llmfit_install, no_settings, snippets::llmfit, true},
    {"lazydocker", "lazydocker", binary("lazydocker"), lazydocker_install, no_settings,
     snippets::lazydocker, true},
}};

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const ToolSpec> tool_catalog() { return catalog; }

// A linear scan over the 28 rows; nullptr for an unknown id. render_atuin_config dereferences
// find_tool("atuin") unchecked, so that row must remain.
const ToolSpec* find_tool(std::string_view id) {
  for (const auto& tool : catalog) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

// Path-detected tools (only oh_my_zsh) have no program name, so their id stands in; every other
// tool gives its detected program, such as "delta" for git_delta.
std::string_view binary_name(const ToolSpec& tool) {
  return tool.detect.kind == ToolDetect::Kind::Path ? tool.id : tool.detect.binary;
}

}  // namespace velto::tools

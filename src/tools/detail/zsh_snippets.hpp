#pragma once
// The zsh text of each catalog tool (used by catalog.cpp only). Each begins with a line break.
//
// Kept as literals rather than embedded files: they are fragments with "{config.<key>}"
// placeholders, not scripts, and a test checks every one with `zsh -n` instead. A placeholder
// stands where one shell word goes, never inside quotes: the renderer inserts the value as a
// single-quoted word.
//
// Interactive hand-offs (cat to csvlens, du to "dua interactive") happen only when standard
// output is a terminal, so that pipes and redirections get the plain output.
//
// Which lines define names matters to the command suggestions: a line starting "alias N=" or
// holding "N()" with a plain N names a command the suggestion hooks watch. Functions that must
// not be watched (cat, ls, pgui) are therefore defined through eval or the `function` keyword,
// and other aliases use the guarded form that keeps an alias or function of the user.
#include <string_view>

namespace velto::tools::snippets {

inline constexpr std::string_view atuin = R"zsh(
# atuin is always set up again with velto's own configuration, even when ~/.zshrc loaded it.
if command -v atuin &>/dev/null; then
  unset ATUIN_SESSION 2>/dev/null
  export ATUIN_CONFIG_DIR="$VELTO_HOOKS_DIR/atuin"
  eval "$(atuin init zsh --disable-up-arrow)"
  bindkey '^[[A' atuin-up-search 2>/dev/null
  bindkey '^[OA' atuin-up-search 2>/dev/null
fi)zsh";

// Not rendered: the framework block of the zsh rendering replaces it.
inline constexpr std::string_view oh_my_zsh = R"zsh(
export ZSH="${ZSH:-$HOME/.oh-my-zsh}"
if [[ -f "$ZSH/oh-my-zsh.sh" ]]; then
  ZSH_THEME={config.theme}
  source "$ZSH/oh-my-zsh.sh"
fi)zsh";

inline constexpr std::string_view git_delta = R"zsh(
if command -v delta &>/dev/null; then
  export GIT_PAGER="delta "{config.delta_flags}
fi)zsh";

inline constexpr std::string_view lazygit = R"zsh(
if command -v lazygit &>/dev/null; then
  _velto_lazygit_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/lazygit/config.yml"
  if [[ ! -f "$_velto_lazygit_cfg" ]]; then
    mkdir -p "${_velto_lazygit_cfg:h}" 2>/dev/null
    printf 'reporting: "off"\nstartupPopupVersion: 1\ndisableStartupPopups: true\n' > "$_velto_lazygit_cfg" 2>/dev/null
  elif ! grep -q 'startupPopupVersion' "$_velto_lazygit_cfg" 2>/dev/null; then
    printf '\nreporting: "off"\nstartupPopupVersion: 1\ndisableStartupPopups: true\n' >> "$_velto_lazygit_cfg" 2>/dev/null
  fi
  unset _velto_lazygit_cfg
  (( ! ${+aliases[lg]} )) && ! (( ${+functions[lg]} )) && alias lg=lazygit
  unalias git 2>/dev/null
  unfunction git 2>/dev/null
  git() {
    if (( $# == 0 )); then
      lazygit
    else
      command git "$@"
    fi
  }
fi)zsh";

inline constexpr std::string_view bat = R"zsh(
unalias cat less 2>/dev/null
unfunction cat 2>/dev/null
if command -v bat &>/dev/null; then
  _velto_bat_theme={config.theme}
  _velto_bat_paging={config.page_output}
  _velto_bat_style="header"
  [[ {config.line_numbers} == "true" ]] && _velto_bat_style="$_velto_bat_style,numbers"
  [[ {config.git_integration} == "true" ]] && _velto_bat_style="$_velto_bat_style,changes"
  eval 'cat() {
    if (( $# == 1 )) && [[ -t 1 ]] && command -v csvlens &>/dev/null; then
      case "$1" in
        *.csv|*.tsv|*.CSV|*.TSV) csvlens "$1"; return ;;
      esac
    fi
    if [[ "$_velto_bat_paging" == "true" ]]; then
      command bat --paging=always --theme="$_velto_bat_theme" --style="$_velto_bat_style" "$@"
    else
      command bat --paging=never --theme="$_velto_bat_theme" --style="$_velto_bat_style" "$@"
    fi
  }'
  export BAT_THEME="$_velto_bat_theme"
  export BAT_STYLE="$_velto_bat_style"
  if [[ "$_velto_bat_paging" == "true" ]]; then
    export PAGER="bat --paging=always --theme=${(q)_velto_bat_theme}"
    export MANPAGER="sh -c 'col -bx | bat -l man -p --theme=\"\$BAT_THEME\"'"
    alias less="bat --paging=always --theme=${(q)_velto_bat_theme}"
  else
    unset PAGER MANPAGER
  fi
fi)zsh";

inline constexpr std::string_view eza = R"zsh(
unalias ls ll la lt 2>/dev/null
unfunction ls 2>/dev/null
if command -v eza &>/dev/null; then
  _velto_eza="eza --group-directories-first"
  [[ {config.icons} == "true" ]] && _velto_eza="$_velto_eza --icons=auto"
  eval "ls() { $_velto_eza \"\$@\"; }"
  eval "alias ll='$_velto_eza -la' la='$_velto_eza -a' lt='$_velto_eza --tree --level=2'"
  unset _velto_eza
fi)zsh";

inline constexpr std::string_view zoxide = R"zsh(
if command -v zoxide &>/dev/null; then
  export _ZO_DATA_DIR="${VELTO_ZOXIDE_DATA_DIR:-$HOME/.local/share/zoxide}"
  mkdir -p "$_ZO_DATA_DIR" 2>/dev/null
  eval "$(zoxide init zsh --cmd __velto_z)"
  if ! (( ${+functions[sandbox_cd]} )); then
    unalias cd 2>/dev/null
    _velto_cd() {
      if (( $# == 0 )); then
        builtin cd "$HOME" 2>/dev/null && return 0
        print -ru2 -- "cd: $HOME: no such file or directory"
        return 1
      fi
      if [[ "$1" == -* || "$1" == "~"* || "$1" == /* || "$1" == "." || "$1" == ".." || "$1" == */* || -e "$1" ]]; then
        builtin cd "$@" 2>/dev/null && return 0
      else
        __velto_z "$@" 2>/dev/null && return 0
        builtin cd "$@" 2>/dev/null && return 0
      fi
      print -ru2 -- "cd: no such file or directory: $1"
      return 1
    }
    (( ${+functions[compdef]} )) && compdef _velto_cd=cd
    alias cd=_velto_cd
  fi
fi)zsh";

inline constexpr std::string_view btm = R"zsh(
unalias top htop 2>/dev/null
unfunction top htop 2>/dev/null
if command -v btm &>/dev/null; then
  top() {
    if (( $# == 0 )); then btm; else command top "$@"; fi
  }
  htop() {
    if (( $# == 0 )); then btm; else command htop "$@"; fi
  }
fi)zsh";

inline constexpr std::string_view dua = R"zsh(
unalias du 2>/dev/null
unfunction du 2>/dev/null
if command -v dua &>/dev/null; then
  du() {
    if (( $# == 0 )) && [[ -t 1 ]]; then dua interactive; else dua "$@"; fi
  }
fi)zsh";

inline constexpr std::string_view csvlens = R"zsh(
if command -v csvlens &>/dev/null; then
  if ! (( ${+aliases[csv]} || ${+functions[csv]} )); then
    csv() {
      case "$1" in
        *.csv|*.tsv) csvlens "$@" ;;
        *) command cat "$@" ;;
      esac
    }
  fi
  (( ! ${+aliases[catcsv]} )) && ! (( ${+functions[catcsv]} )) && alias catcsv=csvlens
fi)zsh";

inline constexpr std::string_view trippy = R"zsh(
unalias traceroute mtr 2>/dev/null
unfunction traceroute mtr 2>/dev/null
if command -v trip &>/dev/null; then
  traceroute() { trip "$@"; }
  mtr() { trip "$@"; }
fi)zsh";

inline constexpr std::string_view oha = R"zsh(
if command -v oha &>/dev/null; then
  (( ! ${+aliases[loadtest]} )) && ! (( ${+functions[loadtest]} )) && alias loadtest=oha
  (( ! ${+aliases[bench]} )) && ! (( ${+functions[bench]} )) && alias bench=oha
fi)zsh";

inline constexpr std::string_view joshuto = R"zsh(
if command -v joshuto &>/dev/null; then
  (( ! ${+aliases[fm]} )) && ! (( ${+functions[fm]} )) && alias fm=joshuto
  if ! (( ${+commands[ranger]} )); then
    (( ! ${+aliases[ranger]} )) && ! (( ${+functions[ranger]} )) && alias ranger=joshuto
  fi
fi)zsh";

inline constexpr std::string_view fzf_make = R"zsh(
if command -v fzf-make &>/dev/null; then
  (( ! ${+aliases[fmake]} )) && ! (( ${+functions[fmake]} )) && alias fmake=fzf-make
fi)zsh";

inline constexpr std::string_view oxker = R"zsh(
if command -v oxker &>/dev/null; then
  (( ! ${+aliases[dk]} )) && ! (( ${+functions[dk]} )) && alias dk=oxker
  (( ! ${+aliases[docker-tui]} )) && ! (( ${+functions[docker-tui]} )) && alias docker-tui=oxker
fi)zsh";

inline constexpr std::string_view rainfrog = R"zsh(
if command -v rainfrog &>/dev/null; then
  if ! (( ${+aliases[pgui]} || ${+functions[pgui]} )); then
    function pgui {
      if [[ -z "$DATABASE_URL" ]] && (( $# == 0 )); then
        print -ru2 -- "pgui: set DATABASE_URL or pass --url, for example:"
        print -ru2 -- "  pgui --url postgres://user:password@localhost:5432/dbname"
        return 1
      fi
      rainfrog "$@"
    }
  fi
fi)zsh";

inline constexpr std::string_view taskwarrior = R"zsh(
if command -v task &>/dev/null; then
  [[ -f "$HOME/.taskrc" ]] || : > "$HOME/.taskrc" 2>/dev/null
  (( ! ${+aliases[t]} )) && ! (( ${+functions[t]} )) && alias t=task
  (( ! ${+aliases[ta]} )) && ! (( ${+functions[ta]} )) && alias ta="task add"
  (( ! ${+aliases[tl]} )) && ! (( ${+functions[tl]} )) && alias tl="task list"
  (( ! ${+aliases[td]} )) && ! (( ${+functions[td]} )) && alias td="task done"
fi)zsh";

inline constexpr std::string_view eilmeldung = R"zsh(
if command -v eilmeldung &>/dev/null; then
  (( ! ${+aliases[eil]} )) && ! (( ${+functions[eil]} )) && alias eil=eilmeldung
fi)zsh";

inline constexpr std::string_view newsboat = R"zsh(
if command -v newsboat &>/dev/null; then
  (( ! ${+aliases[rss]} )) && ! (( ${+functions[rss]} )) && alias rss=newsboat
  (( ! ${+aliases[news]} )) && ! (( ${+functions[news]} )) && alias news=newsboat
fi)zsh";

inline constexpr std::string_view minesweep = R"zsh(
if command -v minesweep &>/dev/null; then
  (( ! ${+aliases[mines]} )) && ! (( ${+functions[mines]} )) && alias mines=minesweep
fi)zsh";

inline constexpr std::string_view cursewords = R"zsh(
if command -v cursewords &>/dev/null; then
  (( ! ${+aliases[crossword]} )) && ! (( ${+functions[crossword]} )) && alias crossword=cursewords
fi)zsh";

inline constexpr std::string_view yozefu = R"zsh(
unalias kafka 2>/dev/null
unfunction kafka 2>/dev/null
if command -v yozf &>/dev/null; then
  kafka() {
    if (( $# == 0 )); then
      yozf
      return
    fi
    # Look for a real kafka with the program's bin directories left out of the search (whole
    # PATH entries only: a greedy pattern over the PATH text would drop /usr/local/bin too).
    local _velto_kafka
    _velto_kafka="$(path=(${path:#*velto*bin}); whence -p kafka)"
    if [[ -n "$_velto_kafka" ]]; then
      "$_velto_kafka" "$@"
    else
      yozf "$@"
    fi
  }
fi)zsh";

inline constexpr std::string_view binsider = R"zsh(
if command -v binsider &>/dev/null; then
  (( ! ${+aliases[elfview]} )) && ! (( ${+functions[elfview]} )) && alias elfview=binsider
  (( ! ${+aliases[bininfo]} )) && ! (( ${+functions[bininfo]} )) && alias bininfo=binsider
fi)zsh";

inline constexpr std::string_view goaccess = R"zsh(
if command -v goaccess &>/dev/null; then
  (( ! ${+aliases[weblogs]} )) && ! (( ${+functions[weblogs]} )) && alias weblogs=goaccess
  (( ! ${+aliases[accesslog]} )) && ! (( ${+functions[accesslog]} )) && alias accesslog=goaccess
fi)zsh";

inline constexpr std::string_view termshark = R"zsh(
if command -v termshark &>/dev/null; then
  (( ! ${+aliases[pcap]} )) && ! (( ${+functions[pcap]} )) && alias pcap=termshark
  (( ! ${+aliases[packet-ui]} )) && ! (( ${+functions[packet-ui]} )) && alias packet-ui=termshark
fi)zsh";

inline constexpr std::string_view llmfit = R"zsh(
if command -v llmfit &>/dev/null; then
  (( ! ${+aliases[modelfit]} )) && ! (( ${+functions[modelfit]} )) && alias modelfit=llmfit
  (( ! ${+aliases[llm-size]} )) && ! (( ${+functions[llm-size]} )) && alias llm-size=llmfit
fi)zsh";

inline constexpr std::string_view lazydocker = R"zsh(
if command -v lazydocker &>/dev/null; then
  (( ! ${+aliases[dockui]} )) && ! (( ${+functions[dockui]} )) && alias dockui=lazydocker
  (( ! ${+aliases[docker-ui]} )) && ! (( ${+functions[docker-ui]} )) && alias docker-ui=lazydocker
fi)zsh";

}  // namespace velto::tools::snippets

#!/bin/bash
# Start-up files (zsh and bash): report the working directory (OSC 7) and a title (OSC 2) to
# the viewer, through tmux's passthrough when inside tmux.

_velto_osc() {
  if [ -n "${TMUX:-}" ]; then
    printf '\033Ptmux;\033\033]%s\007\033\134' "$1"
  else
    printf '\033]%s\007' "$1"
  fi
}
_velto_display_pwd() {
  local p=$PWD
  if [ -n "${HOME:-}" ] && [ "$HOME" != / ]; then
    case $p in
      "$HOME") p='~' ;;
      "$HOME"/*) p="~${p#"$HOME"}" ;;
    esac
  fi
  printf '%s' "$p"
}
_velto_emit_cwd() {
  local host=${HOST:-${HOSTNAME:-localhost}}
  _velto_osc "7;file://$host${PWD// /%20}"
}
_velto_emit_title() {
  _velto_osc "2;$1"
}
_velto_normalize_cmd() {
  case $1 in
    __velto_z | _velto_cd | sandbox_cd | z | zi | cd) printf 'cd' ;;
    eza | ll | la | lt | ls) printf 'ls' ;;
    bat | catcsv | cat) printf 'cat' ;;
    csvlens | csv) printf 'csv' ;;
    lazygit | lg | git) printf 'git' ;;
    delta) printf 'git diff' ;;
    btm | htop | top) printf 'top' ;;
    dua | du) printf 'du' ;;
    *) printf '%s' "$1" ;;
  esac
}

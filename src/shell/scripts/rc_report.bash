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
# Sets _velto_pwd to the working directory as titles show it (a leading HOME as "~"); no
# subshell, as it runs whenever a command starts.
_velto_display_pwd_into() {
  _velto_pwd=$PWD
  if [ -n "${HOME:-}" ] && [ "$HOME" != / ]; then
    case $_velto_pwd in
      "$HOME") _velto_pwd='~' ;;
      "$HOME"/*) _velto_pwd="~${_velto_pwd#"$HOME"}" ;;
    esac
  fi
}
_velto_display_pwd() {
  _velto_display_pwd_into
  printf '%s' "$_velto_pwd"
}
_velto_emit_cwd() {
  local host=${HOST:-${HOSTNAME:-localhost}}
  _velto_osc "7;file://$host${PWD// /%20}"
}
_velto_emit_title() {
  _velto_osc "2;$1"
}
# Sets _velto_word to the word a title shows for the command word $1; no subshell, as bash
# runs it before every command.
_velto_normalize_into() {
  case $1 in
    __velto_z | _velto_cd | sandbox_cd | z | zi | cd) _velto_word='cd' ;;
    eza | ll | la | lt | ls) _velto_word='ls' ;;
    bat | catcsv | cat) _velto_word='cat' ;;
    csvlens | csv) _velto_word='csv' ;;
    lazygit | lg | git) _velto_word='git' ;;
    delta) _velto_word='git diff' ;;
    btm | htop | top) _velto_word='top' ;;
    dua | du) _velto_word='du' ;;
    *) _velto_word=$1 ;;
  esac
}
_velto_normalize_cmd() {
  _velto_normalize_into "$1"
  printf '%s' "$_velto_word"
}

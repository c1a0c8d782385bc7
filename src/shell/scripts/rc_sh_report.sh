#!/bin/sh
# Start-up files of an interactive POSIX sh (read through ENV): its prompt reports the working
# directory (OSC 7) and a title (OSC 2) to the viewer, as the zsh and bash hooks do. Other
# shells that read this file have their own hooks.

case $- in
  *i*)
    if [ -z "${BASH_VERSION:-}${ZSH_VERSION:-}" ]; then
      _velto_sh_report() {
        # shellcheck disable=SC3028 # set by some shells, else from the environment
        _velto_host=${HOSTNAME:-localhost}
        _velto_title=$PWD
        case $PWD in
          "$HOME") _velto_title='~' ;;
          "$HOME"/*) _velto_title="~${PWD#"$HOME"}" ;;
        esac
        _velto_cwd=$(printf '%s' "$PWD" | sed 's/ /%20/g')
        if [ -n "${TMUX:-}" ]; then
          printf '\033Ptmux;\033\033]7;file://%s%s\007\033\134' "$_velto_host" "$_velto_cwd"
          printf '\033Ptmux;\033\033]2;%s\007\033\134' "$_velto_title"
        else
          printf '\033]7;file://%s%s\007' "$_velto_host" "$_velto_cwd"
          printf '\033]2;%s\007' "$_velto_title"
        fi
      }
      case ${PS1:-} in
        *_velto_sh_report*) ;;
        *) PS1='$(_velto_sh_report)'"${PS1:-\$ }" ;;
      esac
    fi
    ;;
esac

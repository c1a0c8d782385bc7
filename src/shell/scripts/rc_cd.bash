#!/bin/bash
# Start-up files of sandboxed shells (zsh and bash): cd stays inside the workspace.

sandbox_cd() {
  local target=${1:-$VELTO_WORKSPACE} real alt
  if typeset -f __velto_z >/dev/null 2>&1 && __velto_z "$target" 2>/dev/null; then
    :
  elif ! builtin cd "$target" 2>/dev/null; then
    echo "cd: restricted to sandbox" >&2
    return 1
  fi
  real=$(pwd -P)
  alt=${VELTO_WORKSPACE#/private}
  case $real in
    "$VELTO_WORKSPACE" | "$VELTO_WORKSPACE"/* | "$alt" | "$alt"/*) return 0 ;;
  esac
  builtin cd "$VELTO_WORKSPACE" 2>/dev/null || :
  echo "cd: restricted to sandbox" >&2
  return 1
}
alias cd=sandbox_cd

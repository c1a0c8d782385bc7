#!/bin/bash
# Start-up files (bash): command lookups see the real commands, not the hooks' wrappers or the
# functions the tool integration wraps commands with.

unalias claude 2>/dev/null
unalias codex 2>/dev/null
unalias opencode 2>/dev/null
_velto_clean_path() {
  printf '%s\n' "$PATH" | sed 's|[^:]*velto-hooks[^:]*/bin:||g; s|[^:]*velto-hooks[^:]*/bin||g; s|::*|:|g; s|^:||; s|:$||'
}
_VELTO_WRAPPED=(cat ls cd top htop du less git traceroute mtr kafka)
which() {
  local clean
  clean=$(_velto_clean_path)
  PATH=$clean /usr/bin/which "$@"
}
_velto_type_inner() {
  local builtin_name=$1 name clean ret
  local -a saved=()
  shift
  for name in "${_VELTO_WRAPPED[@]}"; do
    if declare -F "$name" >/dev/null; then
      saved+=("$(declare -f "$name")")
      unset -f "$name"
    fi
    unalias "$name" 2>/dev/null
  done
  clean=$(_velto_clean_path)
  PATH=$clean builtin "$builtin_name" "$@"
  ret=$?
  for name in "${saved[@]}"; do
    eval "$name"
  done
  # The cd alias is put back: a sandbox's confined cd first.
  if declare -F sandbox_cd >/dev/null; then
    alias cd=sandbox_cd
  elif declare -F _velto_cd >/dev/null; then
    alias cd=_velto_cd
  fi
  return "$ret"
}
type() { _velto_type_inner type "$@"; }

# Start-up files (zsh): command lookups see the real commands, not the hooks' wrappers or the
# functions the tool integration wraps commands with.

unalias claude 2>/dev/null
unalias codex 2>/dev/null
unalias opencode 2>/dev/null
_velto_clean_path() {
  print -r -- "$PATH" | sed 's|[^:]*velto-hooks[^:]*/bin:||g; s|[^:]*velto-hooks[^:]*/bin||g; s|::*|:|g; s|^:||; s|:$||'
}
typeset -ga _VELTO_WRAPPED
_VELTO_WRAPPED=(cat ls cd top htop du less git traceroute mtr kafka)
which() {
  local clean
  clean=$(_velto_clean_path)
  PATH=$clean /usr/bin/which "$@"
}
_velto_type_inner() {
  local builtin_name=$1 name clean ret
  shift
  local -A saved
  for name in $_VELTO_WRAPPED; do
    if (( $+functions[$name] )); then
      saved[$name]=$functions[$name]
      unfunction $name
    fi
    unalias $name 2>/dev/null
  done
  clean=$(_velto_clean_path)
  () { local PATH=$clean; builtin $builtin_name "$@" } "$@"
  ret=$?
  for name in ${(k)saved}; do
    functions[$name]=$saved[$name]
  done
  # The cd alias is put back: a sandbox's confined cd first.
  if (( $+functions[sandbox_cd] )); then
    alias cd=sandbox_cd
  elif (( $+functions[_velto_cd] )); then
    alias cd=_velto_cd
  fi
  return $ret
}
type() { _velto_type_inner type "$@" }
whence() { _velto_type_inner whence "$@" }

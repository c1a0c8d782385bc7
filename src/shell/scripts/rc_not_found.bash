#!/bin/bash
# Start-up files (bash): a command typed in the wrong case (a phone keyboard's capital first
# letter) runs as its lower-case self.

command_not_found_handle() {
  local name=$1 lower
  shift
  lower=${name,,}
  if [ "$lower" != "$name" ] && builtin type "$lower" >/dev/null 2>&1; then
    "$lower" "$@"
    return
  fi
  printf 'bash: %s: command not found\n' "$name" >&2
  return 127
}

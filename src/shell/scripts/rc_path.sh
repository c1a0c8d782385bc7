#!/bin/sh
# Start-up files: a directory first on PATH, once.

# Puts $1 first on PATH and drops every later entry equal to it, so that reading start-up
# files again (a login shell reads several, a tmux pane and a hot reload read them anew) never
# puts another directory ahead of it nor makes PATH grow. No subshell.
_velto_path_first() {
  _velto_rest=${PATH:+$PATH:}
  PATH=$1
  while [ -n "$_velto_rest" ]; do
    _velto_entry=${_velto_rest%%:*}
    _velto_rest=${_velto_rest#*:}
    [ "$_velto_entry" = "$1" ] || PATH=$PATH:$_velto_entry
  done
  export PATH
  unset _velto_rest _velto_entry
}

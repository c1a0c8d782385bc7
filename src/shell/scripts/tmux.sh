#!/bin/sh
# tmux inside a shared shell: runs the real tmux, and first prepares the tmux server so that
# panes opened later become hooked shells of this session too (its environment, and global
# hooks that source a set-up file in each new pane), with passthrough of escape sequences on.
# The runtime directory is filled in at set-up.
default_runtime=__VELTO_RUNTIME_DIR__
runtime=${VELTO_RUNTIME_DIR:-$default_runtime}
mkdir -m 700 "$runtime" 2>/dev/null
flag="$runtime/velto-tmux-wrapping-$$"

__VELTO_CLEAN_PATH__
__VELTO_RUNTIME_FILES__

# $1 as one single-quoted shell word.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# A run started by this wrapper itself (through a tmux found before the real one) goes
# straight to the real tmux.
if [ -e "$flag" ] || [ -n "${_VELTO_TMUX_WRAP:-}" ]; then
  rm -f "$flag"
  PATH=$(clean_path "${PATH:-}")
  export PATH
  exec tmux "$@"
fi

write_private "$flag"
incoming_path=${PATH:-}
real=$(PATH=$(clean_path "$incoming_path") && command -v tmux) || real=
if [ -z "$real" ]; then
  echo "tmux: command not found" >&2
  exit 127
fi
rm -f "$flag"

if [ -n "${VELTO_SHELL_ID:-}" ]; then
  _VELTO_TMUX_WRAP=1
  export _VELTO_TMUX_WRAP
  hooks=${VELTO_HOOKS_DIR:-}
  # In the shell's own hooks directory: sandboxed shells may write the runtime directory, and
  # every new pane sources this file. It holds the shell's token: created anew, owner-only.
  setup="${hooks:-$runtime}/velto-tmux-setup-$VELTO_SHELL_ID.sh"
  rm -f "$setup"
  (
    umask 077
    set -C
    {
      printf 'export VELTO_SHELL_ID=%s\n' "$(quote "$VELTO_SHELL_ID")"
      printf 'export VELTO_HOOKS_DIR=%s\n' "$(quote "$hooks")"
      printf 'export VELTO_RUNTIME_DIR=%s\n' "$(quote "$runtime")"
      printf 'export VELTO_SIDECAR_DIR=%s\n' "$(quote "${VELTO_SIDECAR_DIR:-}")"
      printf 'export VELTO_OSC_AUTH=%s\n' "$(quote "${VELTO_OSC_AUTH:-}")"
      printf 'export ZDOTDIR=%s\n' "$(quote "$hooks")"
      printf 'export BASH_ENV=%s\n' "$(quote "$hooks/bash_env.sh")"
      printf 'export ENV=%s\n' "$(quote "$hooks/bash_env.sh")"
      cat <<'SETUP'
mkdir -p "$VELTO_RUNTIME_DIR" "$VELTO_HOOKS_DIR/bin" "$VELTO_HOOKS_DIR/atuin" 2>/dev/null
case ":$PATH:" in
  *":$VELTO_HOOKS_DIR/bin:"*) ;;
  *) export PATH="$VELTO_HOOKS_DIR/bin:$PATH" ;;
esac
unalias claude codex opencode 2>/dev/null
which() {
  _velto_path=$(printf '%s' "$PATH" | sed 's|[^:]*velto-hooks[^:]*/bin:||g; s|[^:]*velto-hooks[^:]*/bin||g; s|::*|:|g; s|^:||; s|:$||')
  _velto_status=0
  for _velto_name in "$@"; do
    case $_velto_name in -*) continue ;; esac
    if _velto_found=$(PATH=$_velto_path && command -v -- "$_velto_name"); then
      printf '%s\n' "$_velto_found"
    else
      printf '%s not found\n' "$_velto_name"
      _velto_status=1
    fi
  done
  return "$_velto_status"
}
SETUP
    } >"$setup"
  ) 2>/dev/null
  # Panes of this session start hooked: the session environment for their shells, and a line
  # typed into each new pane that runs a plain shell (a pane started with a command of its
  # own is never typed into). The hooks sit in a slot of their own, so a user's hooks stay,
  # and go when a tmux session ends; the next run of this wrapper sets them again.
  "$real" set-environment -gu _VELTO_TMUX_WRAP >/dev/null 2>&1
  "$real" set-environment -g VELTO_SHELL_ID "$VELTO_SHELL_ID" >/dev/null 2>&1
  "$real" set-environment -g VELTO_HOOKS_DIR "$hooks" >/dev/null 2>&1
  "$real" set-environment -g VELTO_RUNTIME_DIR "$runtime" >/dev/null 2>&1
  # Each shell's agent notes go to its own directory: a pane must not keep the one of the shell
  # that started the server.
  "$real" set-environment -g VELTO_SIDECAR_DIR "${VELTO_SIDECAR_DIR:-}" >/dev/null 2>&1
  "$real" set-environment -g VELTO_OSC_AUTH "${VELTO_OSC_AUTH:-}" >/dev/null 2>&1
  "$real" set-environment -g ZDOTDIR "$hooks" >/dev/null 2>&1
  "$real" set-environment -g BASH_ENV "$hooks/bash_env.sh" >/dev/null 2>&1
  "$real" set-environment -g ENV "$hooks/bash_env.sh" >/dev/null 2>&1
  "$real" set-environment -g PATH "$incoming_path" >/dev/null 2>&1
  "$real" set-option -g allow-passthrough on >/dev/null 2>&1
  line=" . $(quote "$setup") 2>/dev/null; clear"
  typed="if-shell -F '#{==:#{pane_start_command},}' \"send-keys $(quote "$line") Enter\""
  for hook in after-split-window after-new-window after-new-session; do
    "$real" set-hook -g "${hook}[7337]" "$typed" >/dev/null 2>&1
  done
  "$real" set-hook -g 'session-closed[7337]' \
    "set-hook -gu 'after-split-window[7337]'; set-hook -gu 'after-new-window[7337]'; set-hook -gu 'after-new-session[7337]'; set-hook -gu 'session-closed[7337]'" \
    >/dev/null 2>&1
fi

PATH=$incoming_path
export PATH
unset _VELTO_TMUX_WRAP
exec "$real" "$@"

#!/bin/sh
# Start-up files of sandboxed shells: histories and the completion dump stay in the workspace.

mkdir -p "$VELTO_WORKSPACE/.velto" 2>/dev/null
export ZSH_COMPDUMP="$VELTO_WORKSPACE/.velto/zcompdump"
export HISTFILE="$VELTO_WORKSPACE/.velto/shell_history"
export LESSHISTFILE="$VELTO_WORKSPACE/.velto/lesshst"
export NODE_REPL_HISTORY="$VELTO_WORKSPACE/.velto/node_history"
export PYTHONSTARTUP=""

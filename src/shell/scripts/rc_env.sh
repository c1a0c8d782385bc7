#!/bin/sh
# Start-up files: the session variables of this shell. Values are filled in at set-up.

export VELTO_SHELL_ID=__VELTO_SHELL_ID__
export VELTO_HOOKS_DIR=__VELTO_HOOKS_DIR__
export VELTO_RUNTIME_DIR=__VELTO_RUNTIME_DIR__
export VELTO_ZOXIDE_DATA_DIR=__VELTO_ZOXIDE_DATA_DIR__
export VELTO_OSC_AUTH="${VELTO_OSC_AUTH:-}"

#!/bin/sh
# vt inside a shared shell: commands already run in the shared terminal, so `vt <command>`
# (a habit from other terminal sharers) simply runs the command.
if [ "$#" -eq 0 ]; then
  echo "vt: inside velto terminal, commands run directly" >&2
  exit 0
fi
exec "$@"

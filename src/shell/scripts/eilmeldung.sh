#!/bin/sh
# eilmeldung inside a shared shell: the tool expects the terminal in raw mode when it starts,
# so it runs between `stty raw -echo` and the restore of the saved settings.
__VELTO_CLEAN_PATH__
real=$(PATH=$(clean_path "${PATH:-}") && command -v eilmeldung) || real=
if [ -z "$real" ]; then
  echo "eilmeldung: command not found" >&2
  exit 127
fi
case "$*" in
  *--help* | *-h* | *--version* | *-V*) exec "$real" "$@" ;;
esac
saved=$(stty -g 2>/dev/null) || saved=
stty raw -echo 2>/dev/null
"$real" "$@"
status=$?
if [ -n "$saved" ]; then
  stty "$saved" 2>/dev/null
fi
exit "$status"

#!/bin/sh
# velto inside a shared shell. The session already runs here: only `velto func` reaches it,
# through this program with the session's server. Both values are filled in at set-up.
_R=__VELTO_EXECUTABLE__
_S=__VELTO_SERVER__

if [ "$#" -eq 0 ]; then
  set -- --help
fi
case $1 in
  func)
    if [ -x "$_R" ]; then
      exec "$_R" --server "$_S" "$@"
    fi
    echo "velto: binary not found" >&2
    exit 1
    ;;
  --help | -h | --version | -V)
    printf '\n'
    printf '  \033[1;32mvelto\033[0m is already running in this terminal.\n'
    printf '\n'
    printf '  Use \033[36mvelto func <command>\033[0m to control this session.\n'
    printf '  Run \033[36mvelto func --help\033[0m to see available commands.\n'
    printf '\n'
    exit 0
    ;;
esac
printf 'velto: only \033[36mvelto func\033[0m is available inside a session.\n' >&2
exit 1

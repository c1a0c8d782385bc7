#!/bin/sh
# Start-up files of sandboxed shells (POSIX sh): cd stays inside the workspace.

cd() {
  command cd "${1:-$VELTO_WORKSPACE}" 2>/dev/null || {
    echo "cd: restricted to sandbox" >&2
    return 1
  }
  case $(pwd -P) in
    "$VELTO_WORKSPACE" | "$VELTO_WORKSPACE"/* | "${VELTO_WORKSPACE#/private}" | "${VELTO_WORKSPACE#/private}"/*) return 0 ;;
  esac
  command cd "$VELTO_WORKSPACE" 2>/dev/null || :
  echo "cd: restricted to sandbox" >&2
  return 1
}

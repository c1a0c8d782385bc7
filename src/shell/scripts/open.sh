#!/bin/sh
# open and xdg-open inside a shared shell: web addresses and files open in the viewer, not on
# the host. Files go up to the session server when curl can reach it (the viewer then fetches
# them by token), else through the terminal itself up to 2 MB. The session's secrets never
# appear on a command line: the upload's proofs are computed here with shell builtins and
# handed to curl in a private header file.
cmd=${0##*/}
max_size=52428800
max_terminal_size=2097152
mb=1048576

if [ "$#" -eq 0 ]; then
  echo "Usage: $cmd <file|url> [file ...]" >&2
  exit 1
fi

# The private directory of the upload's header file and reply, when an upload can be tried.
work=
if [ -n "${VELTO_ORIGIN:-}" ] && [ -n "${VELTO_SESSION:-}" ] && command -v curl >/dev/null 2>&1; then
  work=$(umask 077 && mktemp -d 2>/dev/null) || work=
fi
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
trap 'exit 130' HUP INT TERM

__VELTO_CLEAN_PATH__

send_osc() {
  if [ -n "${TMUX:-}" ]; then
    printf '\033Ptmux;\033\033]7337;%s\007\033\134' "auth=${VELTO_OSC_AUTH:-};$1"
  else
    printf '\033]7337;%s\007' "auth=${VELTO_OSC_AUTH:-};$1"
  fi
}

encode() {
  printf '%s' "$1" | sed -e 's/%/%25/g' -e 's/ /%20/g' -e 's/;/%3B/g' -e 's/#/%23/g' \
    -e 's/&/%26/g' -e 's/+/%2B/g'
}

# True when $1 is non-empty, at most 256 characters, and only of letters, digits and ._-
safe_word() {
  case $1 in
    '' | *[!A-Za-z0-9._-]*) return 1 ;;
  esac
  [ "${#1}" -le 256 ]
}

# Writes the 64 bytes of the HMAC-SHA256 key block: the key given as hex text in $1 (at most
# 64 bytes), zero-padded, each byte XORed with $2. printf is a builtin, so the key reaches no
# other program's arguments.
key_block() {
  hex=$1
  count=0
  while [ -n "$hex" ]; do
    byte=$((0x${hex%"${hex#??}"} ^ $2))
    hex=${hex#??}
    printf '%b' "\\0$((byte / 64))$((byte / 8 % 8))$((byte % 8))"
    count=$((count + 1))
  done
  while [ "$count" -lt 64 ]; do
    printf '%b' "\\0$(($2 / 64))$(($2 / 8 % 8))$(($2 % 8))"
    count=$((count + 1))
  done
}

# base64 of HMAC-SHA256 over the text $2 with the hex-encoded key $1; empty when the key is
# not hex of at most 64 bytes or openssl fails.
session_proof() {
  case $1 in
    '' | *[!0-9A-Fa-f]*) return 0 ;;
  esac
  if [ $((${#1} % 2)) -ne 0 ] || [ "${#1}" -gt 128 ]; then
    return 0
  fi
  {
    key_block "$1" 92
    { key_block "$1" 54 && printf '%s' "$2"; } | openssl dgst -sha256 -binary 2>/dev/null
  } | openssl dgst -sha256 -binary 2>/dev/null | base64 | tr -d '\n'
}

# Uploads file $1 (encoded base name $2, encoded absolute path $3); on success prints
# "<token> <server name>" (both from a safe character set) and returns 0.
upload() {
  [ -n "$work" ] || return 1
  base="$VELTO_ORIGIN/api/s/$VELTO_SESSION"
  challenge=$(curl -sS --max-time 10 "$base/auth-challenge" 2>/dev/null | head -c 4096 |
    sed -n 's/.*"challenge"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' | head -n 1)
  case $challenge in
    *[!A-Za-z0-9._~+/=-]*) challenge= ;;
  esac
  headers="$work/headers"
  {
    printf 'X-Filename: %s\n' "$2"
    printf 'X-File-Path: %s\n' "$3"
    if [ -n "$challenge" ] && command -v openssl >/dev/null 2>&1; then
      printf 'X-Velto-Session-Nonce: %s\n' "$challenge"
      if [ -n "${VELTO_SESSION_KEY_SECRET_HEX:-}" ]; then
        proof=$(session_proof "$VELTO_SESSION_KEY_SECRET_HEX" "$challenge")
        [ -z "$proof" ] || printf 'X-Velto-Session-Key: %s\n' "$proof"
      fi
      if [ -n "${VELTO_SESSION_AUTH_SECRET_HEX:-}" ]; then
        proof=$(session_proof "$VELTO_SESSION_AUTH_SECRET_HEX" "$challenge")
        [ -z "$proof" ] || printf 'X-Velto-Session-Auth: %s\n' "$proof"
      fi
    fi
  } >"$headers"
  status=$(curl -sS --max-time 300 -o "$work/reply" -w '%{http_code}' -H "@$headers" \
    --data-binary "@$1" "$base/open" 2>/dev/null) || status=
  [ "$status" = 200 ] || return 1
  tab=$(printf '\t')
  reply=$(head -c 4096 "$work/reply")
  case $reply in
    *"$tab"*) ;;
    *) return 1 ;;
  esac
  token=${reply%%"$tab"*}
  name=${reply#*"$tab"}
  name=${name%%"$tab"*}
  safe_word "$token" && safe_word "$name" || return 1
  printf '%s %s\n' "$token" "$name"
}

for arg in "$@"; do
  case $arg in
    -*)
      real=$(PATH=$(clean_path "${PATH:-}") && command -v "$cmd") || real=
      if [ -n "$real" ]; then
        exec "$real" "$@"
      fi
      echo "$cmd: unknown option: $arg" >&2
      exit 1
      ;;
    http://* | https://*)
      send_osc "url=$arg"
      echo "Opening $arg in viewer..."
      continue
      ;;
  esac
  if [ ! -f "$arg" ]; then
    echo "$cmd: $arg: No such file" >&2
    exit 1
  fi
  size=$(wc -c <"$arg" | tr -d ' ')
  if [ "$size" -gt "$max_size" ]; then
    echo "$cmd: $arg: File too large ($((size / mb))MB, max 50MB)" >&2
    continue
  fi
  base_name=${arg%/}
  base_name=${base_name##*/}
  case $arg in
    /*) absolute=$arg ;;
    *) absolute=$PWD/$arg ;;
  esac
  name=$(encode "$base_name")
  if uploaded=$(upload "$arg" "$name" "$(encode "$absolute")"); then
    send_osc "file=${uploaded#* };${uploaded%% *}"
    echo "Opening $base_name..."
    continue
  fi
  if [ "$size" -gt "$max_terminal_size" ]; then
    echo "$cmd: $arg: File too large for terminal transfer ($((size / mb))MB, max 2MB)" >&2
    echo "Hint: ensure curl is installed for larger files." >&2
    continue
  fi
  send_osc "name=$name;$(base64 <"$arg" | tr -d '\n')"
  echo "Opening $base_name..."
done
exit 0

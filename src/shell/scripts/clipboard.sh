#!/bin/sh
# pbcopy, xclip, xsel and wl-copy inside a shared shell: what is copied goes to the viewer's
# clipboard through an escape sequence; the host's clipboard is never touched. Arguments are
# ignored.
text=$(cat)
if [ -z "$text" ]; then
  exit 0
fi
payload="auth=${VELTO_OSC_AUTH:-};$(printf '%s' "$text" | base64 | tr -d '\n')"
if [ -n "${TMUX:-}" ]; then
  printf '\033Ptmux;\033\033]7342;%s\007\033\134' "$payload"
else
  printf '\033]7342;%s\007' "$payload"
fi
exit 0

#!/bin/sh
# Launch wrapper for a coding agent (claude, codex or opencode) inside a shared shell. It runs
# the real agent unchanged and, around it: announces start and stop to the viewer, serialises
# launches of one agent kind through a lock in the runtime directory (an agent's new session
# can only be told apart from another launch's while one launch at a time is looking for it),
# finds the new session (a new transcript file, or a new database row for OpenCode) and binds
# it to this shell through sidecar files that the session's agent tracker reads, and keeps the
# terminal usable afterwards. The agent and the runtime directory are filled in at set-up.
agent=__VELTO_AGENT__
default_runtime=__VELTO_RUNTIME_DIR__

case $agent in
  claude) guard=${_VELTO_CLAUDE_WRAP:-} label=Claude tag=claude ;;
  codex) guard=${_VELTO_CODEX_WRAP:-} label=Codex tag=codex ;;
  *) guard=${_VELTO_OC_WRAP:-} label=OpenCode tag=oc ;;
esac
if [ -n "$guard" ]; then
  echo "$agent: wrapper recursion" >&2
  exit 127
fi
case $agent in
  claude) _VELTO_CLAUDE_WRAP=1 && export _VELTO_CLAUDE_WRAP ;;
  codex) _VELTO_CODEX_WRAP=1 && export _VELTO_CODEX_WRAP ;;
  *) _VELTO_OC_WRAP=1 && export _VELTO_OC_WRAP ;;
esac

__VELTO_CLEAN_PATH__
__VELTO_RUNTIME_FILES__
CLEAN_PATH=$(clean_path "${PATH:-}")
PATH=$CLEAN_PATH
export PATH
real=$(command -v "$agent") || real=
if [ -z "$real" ]; then
  echo "$agent: command not found" >&2
  exit 127
fi

_INST=$$
shell=${VELTO_SHELL_ID:-}
runtime=${VELTO_RUNTIME_DIR:-$default_runtime}
# Sidecars go to this shell's own directory, which its session's tracker alone reads, taking
# only notes that name this shell; without one no session listens and none are written.
sidecars=${VELTO_SIDECAR_DIR:-}
lock="$runtime/velto-launch-lock-$agent"
priority="$runtime/velto-launch-priority-$agent"
lock_log="$runtime/velto-lock.log"
marker="$runtime/velto-ts-$_INST"
start_file=
bind_file=
if [ -n "$sidecars" ]; then
  start_file="$sidecars/velto-start-$shell-$agent-$_INST"
  bind_file="$sidecars/velto-bind-$shell-$agent-$_INST"
fi

# Appends a line to the lock log. A sandboxed shell can put a link or a FIFO there: the log is
# opened without following a link or waiting for a reader (GNU dd; where dd cannot, nothing
# is logged).
log() {
  printf '[%s] shell=%s %s\n' "$(date +%H:%M:%S)" "$shell" "$*" |
    (umask 077 && dd of="$lock_log" oflag=append,nofollow,nonblock conv=notrunc status=none) \
      2>/dev/null
}

# Seconds since $1 was modified; nothing when that cannot be told.
age_of() {
  mtime=$(stat -c %Y "$1" 2>/dev/null || stat -f %m "$1" 2>/dev/null) || mtime=
  case $mtime in
    '' | *[!0-9]*) return ;;
  esac
  now=$(date +%s 2>/dev/null) || return
  echo $((now - mtime))
}

agent_event() {
  if [ -n "${TMUX:-}" ]; then
    printf '\033Ptmux;\033\033]velto;%s\007\033\134' "auth=${VELTO_OSC_AUTH:-};$1"
  else
    printf '\033]velto;%s\007' "auth=${VELTO_OSC_AUTH:-};$1"
  fi
}

if [ -n "${TMUX:-}" ] && [ -z "${_VELTO_TMUX_PT:-}" ]; then
  _VELTO_TMUX_PT=1
  export _VELTO_TMUX_PT
  tmux set-option -p allow-passthrough on >/dev/null 2>&1 ||
    tmux set-option -g allow-passthrough on >/dev/null 2>&1
fi

# Mouse reporting off, cursor shown, attributes reset: an agent that ends abruptly leaves the
# terminal in its modes otherwise.
reset_terminal() {
  stty sane 2>/dev/null
  printf '\033[?1006l\033[?1003l\033[?1002l\033[?1000l\033[?25h\033[0m'
}
# shellcheck disable=SC2317 # run by the trap
on_exit() {
  reset_terminal
  agent_event "event=stop;shell=$shell;agent=$agent;inst=$_INST"
}
trap on_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
reset_terminal

# The owner's pid when it is one that may be signalled: a number above 1, one of our wrappers
# for this agent, in a process group of its own that is not ours. The lock directory is
# shared, so its pid file is not trusted.
# shellcheck disable=SC2317 # run by the trap
signallable_owner() {
  case $1 in
    '' | *[!0-9]* | 0* | 1) return 1 ;;
  esac
  case $(ps -o args= -p "$1" 2>/dev/null) in
    *velto-hooks*/bin/"$agent"*) ;;
    *) return 1 ;;
  esac
  owner_group=$(ps -o pgid= -p "$1" 2>/dev/null | tr -d ' ')
  own_group=$(ps -o pgid= -p "$_INST" 2>/dev/null | tr -d ' ')
  case $owner_group in
    '' | *[!0-9]* | 0 | 1) return 1 ;;
  esac
  [ "$owner_group" != "$own_group" ]
}

# Frees the lock by removing whatever stands at its name. Sandboxed shells write the runtime
# directory too: a link there is removed itself (rm follows no link, also not while it
# recurses), and a plain file or a directory with more in it would otherwise never be freed
# and hold up every launch of this agent.
drop_lock() {
  rm -rf -- "$lock" 2>/dev/null
}

# Texts hold their non-ASCII marks as octal escapes, so the script stays ASCII.
# Ctrl-C while waiting: take the lock from its owner (an idle launch in another shell).
# shellcheck disable=SC2317 # run by the trap
cancel_owner() {
  other=$(number_in "$lock/pid")
  log "cancel: other_pid=$other"
  if [ -n "$other" ]; then
    age=$(age_of "$lock")
    if [ -n "$age" ] && [ "$age" -lt 300 ]; then
      if signallable_owner "$other"; then
        # Before the kill: the owner's clean-up frees the lock at once, and another waiter
        # could take it first.
        write_private "$priority" "$shell"
        log "cancel: wrote priority (before kill)"
        log "cancel: killing pgid=$owner_group pid=$other"
        kill -s INT -- "-$owner_group" 2>/dev/null
        sleep 1
        if kill -0 "$other" 2>/dev/null; then
          kill -s INT -- "-$owner_group" 2>/dev/null
        fi
        sleep 0.3
        reset_terminal
        printf '  \033[32m\342\234\223 Cancelled idle session. Launching here.\033[0m\n\n' >&2
      else
        log "cancel: refused pid=$other"
      fi
    else
      printf '  \033[32m\342\234\223 Stale lock cleared.\033[0m\n\n' >&2
    fi
  fi
  drop_lock
  cancelled=1
}

# True once this launch has yielded to priority files for 10 seconds of its own (by the
# clock; where it cannot be read, after 34 yields of at least 0.3 seconds each). The turn of
# the shell that cancelled is 10 seconds, and a priority file that a sandboxed shell keeps
# rewriting would stay young and hold the launch for good.
turn_over() {
  now=$(date +%s 2>/dev/null) || now=
  case $now in
    '' | *[!0-9]*)
      [ "$yields" -ge 34 ]
      return
      ;;
  esac
  first_yield=${first_yield:-$now}
  [ $((now - first_yield)) -ge 10 ]
}

lock_acquire() {
  log "pid=$_INST lock_acquire: start"
  mkdir -m 700 "$runtime" 2>/dev/null
  cancelled=
  shown=
  waits=0
  yields=0
  first_yield=
  trap cancel_owner INT
  while :; do
    if mkdir -m 700 "$lock" 2>/dev/null; then
      log "pid=$_INST mkdir: won lock"
      if [ -e "$priority" ] || [ -L "$priority" ]; then
        prio=$(number_in "$priority")
        prio_age=$(age_of "$priority")
        log "mkdir: prio=$prio age=${prio_age:-0} me=$shell"
        if [ -n "$prio" ] && [ "$prio" != "$shell" ] && [ "${prio_age:-0}" -lt 10 ] &&
          ! turn_over; then
          yields=$((yields + 1))
          rmdir "$lock" 2>/dev/null
          log "mkdir: YIELDING to priority"
          sleep 0.3
          continue
        fi
        rm -f "$priority"
        log "mkdir: claiming"
      fi
      break
    fi
    waits=$((waits + 1))
    if [ "$waits" -eq 3 ] && [ -z "$shown" ]; then
      shown=1
      printf '\033[s' >&2
      printf '\n  \033[33m\342\217\263 Another %s session is waiting for its first message.\033[0m\n' \
        "$label" >&2
      printf '  \033[33m   Type in that session first, or Ctrl+C to cancel it.\033[0m\n\n' >&2
    fi
    sleep 0.5
    if [ -n "$cancelled" ]; then
      cancelled=
      log "cancelled flag, retrying"
      continue
    fi
    if [ "$waits" -ge 600 ]; then
      drop_lock
      waits=0
    fi
  done
  # From here Ctrl-C belongs to the agent: the wrapper outlives it to clean up and pass on
  # the agent's status (a trap, unlike an ignored signal, is not inherited by the agent).
  trap : INT
  if [ -n "$shown" ]; then
    printf '\033[u\033[J' >&2
  fi
  log "pid=$_INST GOT LOCK"
  # A lock without a readable owner is freed by nobody but the next launch's 300-second wait,
  # which would hold up every launch of this agent until then: give it back and launch alone.
  if ! write_private "$lock/pid" "$_INST"; then
    drop_lock
    log "pid=$_INST pid not written, lock given back"
  fi
}

release_lock() {
  if [ "$(number_in "$lock/pid")" = "$_INST" ]; then
    drop_lock
    return 0
  fi
  return 1
}

# A session id from another program's file goes into a sidecar and a terminal sequence: only
# plain ids of a bounded length pass.
plain_id() {
  case $1 in
    '' | *[!A-Za-z0-9._:-]*) return 1 ;;
  esac
  [ "${#1}" -le 200 ]
}

claude_dir="$HOME/.claude/projects/$(printf '%s' "${PWD:-}" | tr '/._' '---')"
codex_dir="$HOME/.codex/sessions"
opencode_db="$HOME/.local/share/opencode/opencode.db"

transcripts() {
  if [ "$agent" = claude ]; then
    for file in "$claude_dir"/*.jsonl; do
      [ -f "$file" ] && printf '%s\n' "$file"
    done
  else
    find "$codex_dir" -name '*.jsonl' -type f "$@" 2>/dev/null
  fi
}

newer_transcripts() {
  if [ "$agent" = claude ]; then
    find "$claude_dir" -maxdepth 1 -name '*.jsonl' -type f -newer "$marker" 2>/dev/null
  else
    transcripts -newer "$marker"
  fi
}

# The id of OpenCode's newest session. Sandboxed shells can write its database: a query that
# runs on (over a crafted view) is stopped and gives nothing, and the id read is bounded.
newest_opencode_session() {
  if command -v sqlite3 >/dev/null 2>&1 && [ -f "$opencode_db" ]; then
    rows=$(sqlite3 -readonly -cmd '.progress 1000 --quiet --limit 100000' "$opencode_db" \
      'SELECT substr(id, 1, 256) FROM session ORDER BY time_created DESC LIMIT 1' 2>/dev/null) &&
      printf '%s\n' "$rows" | head -n 1
  fi
}

session_of() {
  name=${1##*/}
  name=${name%.jsonl}
  if [ "$agent" = codex ]; then
    id=$(head -n 1 "$1" 2>/dev/null | head -c 65536 |
      sed -n 's/.*"id"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
    if plain_id "$id"; then
      printf '%s' "$id"
      return
    fi
  fi
  plain_id "$name" && printf '%s' "$name"
}

# Hands the session to the tracker, waits (at most 10 seconds) for it to take the bind file,
# and frees the lock for the next launch.
bind_session() {
  if [ -n "$bind_file" ]; then
    write_private "$bind_file" "$1"
    tries=0
    while [ -e "$bind_file" ] && [ "$tries" -lt 50 ]; do
      sleep 0.2
      tries=$((tries + 1))
    done
    rm -f "$bind_file"
  fi
  rm -f "$marker"
  release_lock && log "poller($tag) RELEASED"
}

# Ends the poller when the wrapper is gone; true when it was.
parent_gone() {
  kill -0 "$_INST" 2>/dev/null && return 1
  log "poller($tag) parent_dead"
  if ! release_lock && [ "$agent" = opencode ]; then
    log "poller($tag) NOT_RELEASING(diff_owner)"
  fi
  rm -f "$marker"
  return 0
}

poll_transcripts() {
  log "poller($tag) my_pid=$_INST start snap_n=$(printf '%s' "$snapshot" | grep -c .)"
  iter=0
  while :; do
    sleep 0.5
    parent_gone && return
    iter=$((iter + 1))
    found=$(transcripts | while IFS= read -r file; do
      if ! printf '%s\n' "$snapshot" | grep -Fqx -e "$file"; then
        printf '%s\n' "$file"
        break
      fi
    done)
    if [ -z "$found" ] && [ "$iter" -ge 7 ]; then
      found=$(newer_transcripts | head -n 1)
    fi
    [ -n "$found" ] || continue
    session=$(session_of "$found")
    [ -n "$session" ] || continue
    log "poller($tag) new_session=$session iter=$iter"
    agent_event "event=session;id=$session;shell=$shell;agent=$agent;inst=$_INST"
    bind_session "$session"
    return
  done
}

poll_opencode() {
  log "poller($tag) my_pid=$_INST start snap_n=$(printf '%s' "$snapshot" | grep -c .)"
  iter=0
  while :; do
    sleep 0.5
    parent_gone && return
    iter=$((iter + 1))
    newest=$(newest_opencode_session)
    if [ -z "$snapshot" ]; then
      snapshot=$newest
      continue
    fi
    if [ -z "$newest" ] || [ "$newest" = "$snapshot" ] || ! plain_id "$newest"; then
      continue
    fi
    log "poller($tag) new_session=$newest iter=$iter"
    bind_session "$newest"
    return
  done
}

lock_acquire

if [ "$agent" = opencode ]; then
  snapshot=$(newest_opencode_session)
else
  snapshot=$(transcripts | sort)
  write_private "$marker"
fi

if [ -n "$start_file" ]; then
  write_private "$start_file" start
fi
agent_event "event=start;shell=$shell;agent=$agent;inst=$_INST"

# In the background the poller holds the lock on the wrapper's behalf until the new session
# is known (OpenCode makes its row only at the first message, so until then).
if [ "$agent" = opencode ]; then
  poll_opencode &
else
  poll_transcripts &
fi
poller=$!

# The terminal description without the alternate screen, so the agent's output stays in the
# main buffer after it exits.
terminfo_dir=
if command -v infocmp >/dev/null 2>&1 && command -v tic >/dev/null 2>&1; then
  terminfo_dir=$(mktemp -d 2>/dev/null) || terminfo_dir=
  if [ -n "$terminfo_dir" ] &&
    infocmp -1 2>/dev/null | grep -v -e smcup -e rmcup | tic -o "$terminfo_dir" - >/dev/null 2>&1; then
    TERMINFO=$terminfo_dir
    export TERMINFO
  fi
fi

"$real" "$@"
status=$?

if [ -n "$terminfo_dir" ]; then
  rm -rf "$terminfo_dir"
fi
if [ "$agent" != codex ] && [ -n "$bind_file" ]; then
  rm -f "$bind_file"
fi
kill "$poller" 2>/dev/null
wait "$poller" 2>/dev/null
# A poller stopped before it found the session leaves its marker.
rm -f "$marker"

current=$(number_in "$lock/pid")
log "cleanup: cur=$current me=$_INST"
if [ "$current" = "$_INST" ]; then
  drop_lock
  log "cleanup: REMOVING lock"
else
  log "cleanup: NOT removing (owner=$current)"
fi
exit "$status"

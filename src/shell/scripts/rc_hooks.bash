#!/bin/bash
# Start-up files (bash): report directory and title at each prompt, and the command in the
# title when a command line starts: once per line, for its first command, as zsh's preexec
# sends it. The DEBUG trap that finds that command runs before every simple command, in loops
# and functions too, and even an empty trap makes a loop several times slower; so it is set
# only from the prompt to that first command, and the rest of the line runs without it.

_velto_word=
_velto_pwd=
_velto_precmd() {
  _velto_emit_cwd
  _velto_display_pwd_into
  _velto_emit_title "$_velto_pwd"
}
# The last of the prompt's commands: the next command is the first of the user's line. The
# trap takes itself away once that command is found (a function cannot: bash puts the trap
# back as the function returns).
_velto_title_next() {
  trap '_velto_preexec && trap - DEBUG' DEBUG
}
# Sends the title for the command about to run; fails for a command that is not the user's
# (an empty one, or one of the shell's own), whose next command is looked at in its place.
_velto_preexec() {
  [ -n "${BASH_COMMAND:-}" ] || return 1
  local word line
  case ${FUNCNAME[1]:-} in
    _velto_cd | sandbox_cd | cat | ls | git | top | htop | du | csv)
      _velto_normalize_into "${FUNCNAME[1]}"
      word=$_velto_word
      ;;
    *)
      case $BASH_COMMAND in
        # The prompt has come without a command of the line to show (a subshell's commands
        # run without the trap): done, so the user's own prompt commands run without it too.
        _velto_precmd) return 0 ;;
        _velto_cd | "_velto_cd "*) ;;
        _velto_* | history* | fc* | builtin* | "local "* | "declare "* | "typeset "*) return 1 ;;
      esac
      line=${BASH_COMMAND%%$'\n'*}
      line=${line#command }
      line=${line#noglob }
      word=${line%% *}
      [ -n "$word" ] || return 1
      _velto_normalize_into "$word"
      word=$_velto_word
      ;;
  esac
  _velto_display_pwd_into
  _velto_emit_title "$_velto_pwd: $word"
}
case ";${PROMPT_COMMAND:-};" in
  *";_velto_precmd;"*) ;;
  *) PROMPT_COMMAND="_velto_precmd${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
esac
# Last, after the user's own prompt commands, which the trap must not take for the user's line;
# on a new line, so that whatever the value ends with it stays valid. A PROMPT_COMMAND array
# (bash 5.1) runs its elements in turn: then as an element of its own.
case " ${PROMPT_COMMAND[*]:-} " in
  *_velto_title_next*) ;;
  *)
    if [ "${#PROMPT_COMMAND[@]}" -gt 1 ]; then
      PROMPT_COMMAND+=(_velto_title_next)
    else
      PROMPT_COMMAND[0]="${PROMPT_COMMAND[0]}"$'\n'_velto_title_next
    fi
    ;;
esac
_velto_precmd
_velto_title_next

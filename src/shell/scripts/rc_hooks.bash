#!/bin/bash
# Start-up files (bash): report directory and title at each prompt, and the command in the
# title when one starts (from a DEBUG trap, once per command word; it runs before every
# command, so it starts no subshell unless it sends a title).

_VELTO_LAST_DEBUG_CMD=
_velto_word=
_velto_precmd() {
  _velto_emit_cwd
  _velto_emit_title "$(_velto_display_pwd)"
  _VELTO_LAST_DEBUG_CMD=
}
_velto_preexec() {
  [ -n "${BASH_COMMAND:-}" ] || return 0
  local word line
  case ${FUNCNAME[1]:-} in
    _velto_cd | sandbox_cd | cat | ls | git | top | htop | du | csv)
      _velto_normalize_into "${FUNCNAME[1]}"
      word=$_velto_word
      ;;
    *)
      case $BASH_COMMAND in
        _velto_* | history* | fc* | builtin* | "local "* | "declare "* | "typeset "*) return 0 ;;
      esac
      line=${BASH_COMMAND%%$'\n'*}
      line=${line#command }
      line=${line#noglob }
      word=${line%% *}
      [ -n "$word" ] || return 0
      _velto_normalize_into "$word"
      word=$_velto_word
      ;;
  esac
  [ "$word" = "$_VELTO_LAST_DEBUG_CMD" ] && return 0
  _VELTO_LAST_DEBUG_CMD=$word
  _velto_emit_title "$(_velto_display_pwd): $word"
}
case ";${PROMPT_COMMAND:-};" in
  *";_velto_precmd;"*) ;;
  *) PROMPT_COMMAND="_velto_precmd${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
esac
trap '_velto_preexec' DEBUG
_velto_precmd

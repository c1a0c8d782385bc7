# Start-up files (zsh): a clean screen once start-up is done, and its time when the program's
# log filter is set.

unsetopt PROMPT_SP 2>/dev/null
typeset -i _velto_init_ms=$(( (EPOCHREALTIME - _velto_t0) * 1000 ))
unset _velto_t0
clear 2>/dev/null
if [[ -n ${SPDLOG_LEVEL+set} ]]; then
  printf '\033[2m[velto] shell init: %sms\033[0m\n' "$_velto_init_ms"
fi
unset _velto_init_ms

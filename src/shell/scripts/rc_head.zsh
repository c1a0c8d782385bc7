# Start-up files (zsh): the start of the start-up time measurement.

zmodload zsh/datetime 2>/dev/null
typeset -F _velto_t0=$EPOCHREALTIME

# Start-up files (zsh): at each prompt, pick up a hot-reloaded tool integration (tools-gen
# changed) and report directory and title; when a command starts, report it in the title.

_velto_precmd() {
  local gen_file="$VELTO_HOOKS_DIR/tools-gen" gen
  if [[ -f $gen_file ]]; then
    gen=$(<"$gen_file")
    if [[ $gen != "${_VELTO_TOOLS_GEN:-}" ]]; then
      _VELTO_TOOLS_GEN=$gen
      source "$VELTO_HOOKS_DIR/tools-init.sh" 2>/dev/null
      # The tool integration drops every cd alias; a sandboxed shell's cd stays confined.
      (( $+functions[sandbox_cd] )) && alias cd=sandbox_cd
      # ... and puts the tools' bin first: the wrappers come before it again.
      _velto_path_first "$VELTO_HOOKS_DIR/bin"
    fi
  fi
  _velto_emit_cwd
  _velto_display_pwd_into
  _velto_emit_title "$_velto_pwd"
}
_velto_preexec() {
  local line=${1%%$'\n'*}
  line=${line#"${line%%[! ]*}"}
  line=${line#command }
  line=${line#noglob }
  local -a words
  words=(${(z)line})
  local word=${words[1]:-}
  [[ -z $word ]] && return
  _velto_display_pwd_into
  _velto_normalize_into "$word"
  _velto_emit_title "$_velto_pwd: $_velto_word"
}
autoload -Uz add-zsh-hook
add-zsh-hook precmd _velto_precmd
add-zsh-hook preexec _velto_preexec
# The tools block below sources generation 1; only a later generation needs a reload.
_VELTO_TOOLS_GEN=${_VELTO_TOOLS_GEN:-1}
_velto_precmd

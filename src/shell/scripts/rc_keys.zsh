# Start-up files (zsh): word and line motions for the keys terminals in browsers send.

bindkey '^[[1;3D' backward-word 2>/dev/null
bindkey '^[[1;5D' backward-word 2>/dev/null
bindkey '^[b' backward-word 2>/dev/null
bindkey '^[[1;3C' forward-word 2>/dev/null
bindkey '^[[1;5C' forward-word 2>/dev/null
bindkey '^[f' forward-word 2>/dev/null
bindkey '^[[H' beginning-of-line 2>/dev/null
bindkey '^[[1;3A' beginning-of-line 2>/dev/null
bindkey '^[[F' end-of-line 2>/dev/null
bindkey '^[[1;3B' end-of-line 2>/dev/null

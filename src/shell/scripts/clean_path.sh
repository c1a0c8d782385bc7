#!/bin/sh
# Shared by the wrappers: filled in where a wrapper says __VELTO_CLEAN_PATH__.

# $1 (a PATH) without any hooks bin directory, so the real command is found, never a wrapper.
clean_path() {
  clean=
  rest=$1:
  while [ -n "$rest" ]; do
    element=${rest%%:*}
    rest=${rest#*:}
    case $element in
      '' | *velto-hooks*/bin) ;;
      *) clean=${clean:+$clean:}$element ;;
    esac
  done
  printf '%s' "$clean"
}

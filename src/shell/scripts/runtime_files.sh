#!/bin/sh
# Shared by the wrappers that write the runtime directory: filled in where a wrapper says
# __VELTO_RUNTIME_FILES__.

# Writes $2 and a newline into $1 (an empty file without $2), readable by its owner alone;
# false when $1 could not be written. Sandboxed shells write the runtime directory too and can
# put a link or a FIFO at any name there: the file is made elsewhere and renamed to $1, and a
# rename replaces what stands there without following it. It is made in a directory of this
# wrapper's own under TMPDIR, out of a sandboxed shell's reach; a shell without a writable
# TMPDIR makes it beside $1 instead.
write_private() {
  (
    umask 077
    # A fresh name made with O_EXCL (noclobber): a link or FIFO planted there in between makes
    # the write fail instead of being written through or waited on.
    set -C
    if dir=$(mktemp -d); then
      tmp=$dir/file
    else
      dir=
      tmp=$(mktemp -u "${1%/*}/.velto-write.XXXXXX") || exit 1
    fi
    if [ $# -ge 2 ]; then
      printf '%s\n' "$2" >"$tmp"
    else
      : >"$tmp"
    fi && {
      # -T (GNU): the rename replaces the name $1 itself, a link to a directory too, where a
      # plain mv would move the file into the directory the link names. An mv without -T
      # renames only over what is no directory nor a link to one; a link planted between
      # that test and the rename still redirects it there, a race such systems are left with.
      mv -fT "$tmp" "$1" || { [ -f "$tmp" ] && [ ! -d "$1" ] && mv -f "$tmp" "$1"; }
    }
    written=$?
    rm -f "$tmp"
    [ -z "$dir" ] || rm -rf "$dir"
    exit "$written"
  ) 2>/dev/null
}

# The first line of $1 when it is a plain number, else nothing: the runtime directory's files
# are shared with sandboxed shells, so what they hold is read boundedly and checked.
# shellcheck disable=SC2317 # not every wrapper reads them
number_in() {
  [ -f "$1" ] || return 0
  number=$(head -c 32 "$1" 2>/dev/null | head -n 1)
  case $number in
    '' | *[!0-9]*) ;;
    *) printf '%s' "$number" ;;
  esac
}

#!/usr/bin/env bash
# check-program.sh PROGRAM [NAME=VALUE...]: runs PROGRAM, in the environment
# NAME=VALUE... given to it alone, with 123456 typed (/input); its standard
# output must be the bytes of /expected (tests/output-123456), its standard
# error empty and its exit status 0.
set -uo pipefail
program=$1
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
env "$@" "$program" </input >"$out/stdout" 2>"$out/stderr"
status=$?
failed=0
if ! cmp "$out/stdout" /expected; then
  echo "$program: standard output differs from tests/output-123456; it was:"
  od -c "$out/stdout"
  failed=1
fi
if [[ -s $out/stderr ]]; then
  echo "$program: wrote to standard error:"
  cat "$out/stderr"
  failed=1
fi
if ((status != 0)); then
  echo "$program: exit status $status"
  failed=1
fi
((failed == 0)) || exit 1
echo "### ${*:+$* }$program: the bytes of tests/output-123456, no standard error, status 0"

#!/usr/bin/env bash
# check-program.sh [--crlf] COMMAND [ARG...]: runs COMMAND, the program or a
# command that runs it (qemu, Wine, env NAME=VALUE), with 123456 typed. Its
# standard output must be the bytes of tests/output-123456 (beside this
# script's folder; with --crlf, its line break as CR LF, as on Windows), its
# standard error empty and its exit status 0. Every check that runs a built
# or packaged program uses this script, here and in the fresh systems.
set -uo pipefail
expected=$(dirname "$0")/../../tests/output-123456
crlf=
if [[ ${1:-} == --crlf ]]; then
  crlf=yes
  shift
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if [[ -n $crlf ]]; then
  sed -z 's/\n/\r\n/' "$expected" >"$out/expected"
else
  cp "$expected" "$out/expected"
fi
printf '123456\n' | "$@" >"$out/stdout" 2>"$out/stderr"
status=$?
failed=0
if ! cmp "$out/stdout" "$out/expected"; then
  echo "$*: standard output differs from tests/output-123456; it was:"
  od -c "$out/stdout"
  failed=1
fi
if [[ -s $out/stderr ]]; then
  echo "$*: wrote to standard error:"
  cat "$out/stderr"
  failed=1
fi
if ((status != 0)); then
  echo "$*: exit status $status"
  failed=1
fi
((failed == 0)) || exit 1
echo "### $*: the bytes of tests/output-123456, no standard error, status 0"

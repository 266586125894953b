#!/usr/bin/env bash
# workflow.sh [--no-test] [-DVAR=VALUE]... PRESET
#
# Runs the steps of the workflow preset PRESET (of CMakePresets.json, or
# CMakeUserPresets.json where there is one) in their order, as `cmake
# --workflow --preset PRESET --fresh` does, each printed first as
# `### COMMAND`:
#   configure  cmake --preset NAME --fresh
#   build      cmake --build --preset NAME
#   test       ctest --preset NAME
#   package    cpack --preset NAME
# It stops at the first step that fails, saying which and how, with status 1.
# A test step passes only where ctest exits 0 and prints "100% tests passed,
# 0 tests failed": `cmake --workflow` (3.25) takes a ctest killed by a signal
# for one that passed, and goes on. --no-test leaves the test steps out;
# each -DVAR=VALUE is given to every configure step (packaging/release.sh
# gives SEGUNDOS_HARDENING_REQUIRED=ON).
# Each step runs in a process group of its own, which INT, TERM or HUP sent to
# this script ends (packaging/in-group.sh); the script then exits 128 + the
# signal's number. Needs python3, which reads the presets
# (packaging/preset-steps.py).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh

usage() { echo "usage: packaging/workflow.sh [--no-test] [-DVAR=VALUE]... PRESET" >&2; exit 2; }
test=yes
cache=()
while (($#)); do
  case $1 in
    --no-test) test= ;;
    -D?*=*) cache+=("$1") ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
(($# == 1)) || usage
preset=$1

steps=$(python3 packaging/preset-steps.py "$preset")

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

while IFS=$'\t' read -r type name; do
  case $type in
    configure) command=(cmake --preset "$name" --fresh ${cache[@]+"${cache[@]}"}) ;;
    build) command=(cmake --build --preset "$name") ;;
    test)
      [[ -n $test ]] || continue
      command=(ctest --preset "$name")
      ;;
    package) command=(cpack --preset "$name") ;;
    *) echo "workflow.sh: $preset: a step of type $type, which this script does not run" >&2; exit 1 ;;
  esac
  shown=${command[*]}
  echo "### $shown"
  [[ $type != test ]] || command+=(--output-log "$log/ctest")
  status=0
  in_group "${command[@]}" || status=$?
  if ((status > 128)) && signal=$(kill -l "$status" 2>/dev/null); then
    echo "workflow.sh: $preset: \`$shown\` was killed by SIG$signal" >&2
    exit 1
  elif ((status != 0)); then
    echo "workflow.sh: $preset: \`$shown\` exited $status" >&2
    exit 1
  fi
  if [[ $type == test ]]; then
    if ! grep -qE '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$log/ctest"; then
      echo "workflow.sh: $preset: ctest exited 0 but did not print \"100% tests passed, 0 tests failed\"" >&2
      exit 1
    fi
    rm -f "$log/ctest"
  fi
done <<<"$steps"

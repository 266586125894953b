#!/usr/bin/env bash
# absent.sh COMMAND...: fails if any COMMAND is installed.
set -uo pipefail
found=0
for command in "$@"; do
  if command -v "$command"; then
    echo "$command is installed"
    found=1
  fi
done
((found == 0)) || exit 1
echo "### not installed: $*"

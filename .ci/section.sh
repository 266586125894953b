#!/usr/bin/env bash
# section.sh FILE TITLE: prints the commands in the fenced blocks of the
# section of the Markdown FILE titled TITLE, a heading of any level; the
# section ends at the next heading of its level or above. Fails unless
# exactly one heading has that title.
set -euo pipefail
(($# == 2)) || { echo "usage: .ci/section.sh FILE TITLE" >&2; exit 2; }
awk -v want="$2" '
  /^```/ { fenced = !fenced; next }
  fenced { if (inside && NF) print; next }
  /^#+ / {
    level = index($0, " ") - 1
    title = substr($0, level + 2)
    sub(/[ \t]+$/, "", title)
    if (inside && level <= depth) inside = 0
    if (title == want) { inside = 1; depth = level; found++ }
  }
  END { exit found != 1 }' "$1"

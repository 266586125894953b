#!/usr/bin/env bash
# cpus.sh COLUMN...: the columns named, by their header in packaging/cpus,
# of every row of that table, one row a line.
set -euo pipefail
awk -v want="$*" '
  /^#/ { next }
  !n++ {
    for (i = 1; i <= NF; i++) at[$i] = i
    count = split(want, names, " ")
    for (i = 1; i <= count; i++)
      if (!(names[i] in at)) { print "cpus.sh: no column " names[i] > "/dev/stderr"; exit 2 }
    next
  }
  { line = ""
    for (i = 1; i <= count; i++) line = line (i > 1 ? " " : "") $(at[names[i]])
    print line }' "$(dirname "$0")/cpus"

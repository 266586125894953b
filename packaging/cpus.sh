#!/usr/bin/env bash
# cpus.sh COLUMN...: the columns named, by their header in packaging/cpus,
# of every row of that table, one row a line.
set -euo pipefail
header=
declare -A at=()
while read -ra fields; do
  [[ ${#fields[@]} -gt 0 && ${fields[0]} != \#* ]] || continue
  if [[ -z $header ]]; then
    header=yes
    for i in "${!fields[@]}"; do at[${fields[i]}]=$i; done
    for name; do
      [[ -n ${at[$name]+set} ]] || { echo "cpus.sh: no column $name" >&2; exit 2; }
    done
    continue
  fi
  line=
  for name; do line+=${line:+ }${fields[${at[$name]}]}; done
  echo "$line"
done <"$(dirname "$0")/cpus"

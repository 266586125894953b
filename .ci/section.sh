#!/usr/bin/env bash
# section.sh FILE TITLE: prints the commands in the fenced blocks of the
# section of the Markdown FILE titled TITLE, a heading of any level; the
# section ends at the next heading of its level or above. Fails unless
# exactly one heading has that title. Blank lines of a block are left out.
set -euo pipefail
(($# == 2)) || { echo "usage: .ci/section.sh FILE TITLE" >&2; exit 2; }
fenced='' inside='' depth=0 found=0
while IFS= read -r line || [[ -n $line ]]; do
  if [[ $line == '```'* ]]; then
    if [[ -n $fenced ]]; then fenced=; else fenced=yes; fi
  elif [[ -n $fenced ]]; then
    [[ -z $inside || -z ${line//[$' \t']/} ]] || printf '%s\n' "$line"
  elif [[ $line =~ ^(#+)\ (.*)$ ]]; then
    level=${#BASH_REMATCH[1]}
    title=${BASH_REMATCH[2]}
    title=${title%"${title##*[!$' \t']}"}
    if [[ -n $inside ]] && ((level <= depth)); then inside=; fi
    if [[ $title == "$2" ]]; then
      inside=yes depth=$level
      found=$((found + 1))
    fi
  fi
done <"$1"
((found == 1))

#!/usr/bin/env bash
# readme-version.sh [TOP]: prints the version whose files the READMEs of the
# tree at TOP (this one by default) name: the newest entry of its
# CHANGELOG.md that has a date, the last release. Between releases the
# version being made has an entry dated "unreleased", and the READMEs still
# name the files users can download.
set -euo pipefail
top=${1:-$(dirname "$0")/..}
version=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' "$top/CHANGELOG.md" | sed -n 1p)
[[ -n $version ]] || { echo "readme-version.sh: no dated entry in $top/CHANGELOG.md" >&2; exit 1; }
echo "$version"

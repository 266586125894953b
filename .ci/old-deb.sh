#!/usr/bin/env bash
# old-deb.sh COMMIT OUT: the amd64 .deb of this repository's commit COMMIT,
# made with that commit's `release` preset (configure, build, package: its
# tests were run when it was released) in a clone of it in a scratch folder,
# removed at the end; it is copied into OUT, a folder made here.
set -euo pipefail
umask 022
export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
unset SOURCE_DATE_EPOCH
(($# == 2)) || { echo "usage: .ci/old-deb.sh COMMIT OUT" >&2; exit 2; }
commit=$1
out=$(realpath -m "$2")
cd "$(dirname "$0")/.."
git cat-file -e "$commit^{commit}" 2>/dev/null ||
  { echo "old-deb.sh: this clone has no commit $commit (a shallow clone?)" >&2; exit 1; }
# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone -q --no-checkout "$PWD" "$scratch/src"
git -C "$scratch/src" checkout -q --detach "$commit"
in_group sh -c 'cd "$1" && cmake --preset release && cmake --build --preset release && cpack --preset release' \
  sh "$scratch/src" >"$scratch/log" 2>&1 || { tail -n 30 "$scratch/log" >&2; exit 1; }
mkdir "$out"
cp "$scratch"/src/build-release/segundos_*_amd64.deb "$out/"
ls -l "$out"

#!/usr/bin/env bash
# one-version.sh: a release made in a work tree right after one of another
# version holds that version's assets only. In a scratch clone of the last
# commit, a commit moves the version on to MAJOR.MINOR.PATCH+1 (with its
# CHANGELOG.md entry) and packaging/release.sh --no-test makes it into one
# folder; then a commit moves it on to PATCH+2 and release.sh --no-test makes
# that, in the same tree, into another folder. The second folder must hold
# the first one's files with the new version in their names in place of the
# old one, and nothing else; its SHA256SUMS must list exactly its assets, and
# hold their checksums. Then a commit records the second version in
# packaging/releases at the commit before it, and release.sh must refuse to
# make it, with its message, leaving no folder behind.
# The releases are of three release workflows only, which between them make
# an asset of every kind (a .deb, an .rpm, a program's tarball, the .zip, the
# .msi, the source tarball): the clone's CMakePresets.json keeps no other, so that the
# check does not take the time of two whole releases.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh

work=$(mktemp -d)
trap 'end_group; rm -rf "$work"' EXIT
git clone -q . "$work/src"
src=$work/src
commit() { git -C "$src" -c user.name=CI -c user.email=ci@segundos.invalid commit -qam "$1"; }

.ci/clone-edit.py keep-workflows "$src/CMakePresets.json" release release-windows release-source
commit "Three release workflows"

# Sets the version in CMakeLists.txt to $1 and gives it a CHANGELOG.md entry.
set_version() {
  sed -i "s/^project(segundos VERSION [^ )]*/project(segundos VERSION $1/" "$src/CMakeLists.txt"
  .ci/clone-edit.py changelog-entry "$src/CHANGELOG.md" "$1" "$(date -u +%F)"
  commit "Version $1"
}

version=$(sed -n 's/^project(segundos VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch <<<"$version"
first=$major.$minor.$((patch + 1))
second=$major.$minor.$((patch + 2))

set_version "$first"
echo "### packaging/release.sh --no-test, version $first"
in_group "$src/packaging/release.sh" --no-test "$work/first"
set_version "$second"
echo "### packaging/release.sh --no-test, version $second, in the same tree"
in_group "$src/packaging/release.sh" --no-test "$work/second"

# The file names of folder $1, one a line.
names() { find "$1" -mindepth 1 -printf '%P\n' | LC_ALL=C sort; }
failed=0
if ! diff <(names "$work/first" | sed "s/^segundos\([-_]\)${first//./\\.}\([-_.]\)/segundos\1$second\2/" | LC_ALL=C sort) \
  <(names "$work/second"); then
  echo "one-version.sh: the release of $second, above (>), does not hold the files of $first's (<) renamed, and only those" >&2
  failed=1
fi
if ! diff <(cd "$work/second" && find . -maxdepth 1 -type f ! -name '*.sha256' ! -name SHA256SUMS ! -name toolchain.txt \
  -printf '%P\n' | LC_ALL=C sort) <(sed 's/^[0-9a-f]\{64\}  //' "$work/second/SHA256SUMS" | LC_ALL=C sort); then
  echo "one-version.sh: the SHA256SUMS of $second, above (>), does not list its assets (<), and only those" >&2
  failed=1
fi
(cd "$work/second" && sha256sum -c --quiet SHA256SUMS) || failed=1
for kind in "segundos_${second}_*.deb" "segundos-$second-*.rpm" "segundos-$second-linux-*.tar.gz" \
  "segundos-$second-windows-*.zip" "segundos-$second-windows-*.msi" "segundos-$second.tar.gz"; do
  compgen -G "$work/second/$kind" >/dev/null ||
    { echo "one-version.sh: the release of $second has no $kind" >&2; failed=1; }
done
((failed == 0)) || exit 1
echo "one-version.sh: $second's release holds its own $(wc -l <"$work/second/SHA256SUMS") assets, and nothing of $first"

released=$(git -C "$src" rev-parse HEAD)
echo "$second $released" >>"$src/packaging/releases"
commit "Release $second recorded"
echo "### packaging/release.sh --no-test, version $second recorded at $released"
status=0
in_group "$src/packaging/release.sh" --no-test "$work/again/third" 2>"$work/said" || status=$?
# What it said, but for the variables of this environment it dropped.
said=$(grep -v '^release\.sh: [A-Za-z_][A-Za-z0-9_]* dropped: ' "$work/said" || true)
expected="release.sh: $second was released from $released: set the next version"
if ((status == 0)) || [[ $said != "$expected" ]] || [[ -e $work/again ]]; then
  echo "one-version.sh: release.sh made $second again (status $status; it said: $said)" >&2
  exit 1
fi
echo "$said"

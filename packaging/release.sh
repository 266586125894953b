#!/usr/bin/env bash
# release.sh [--no-test] [--sign KEY] DIR
#
# Makes every release asset of the last commit from a fresh configure of each
# release workflow preset (every workflow preset whose name starts with
# "release": Linux on each CPU of packaging/cpus, Windows, the source
# tarball), each in an empty build folder and tested as its workflow says
# (packaging/workflow.sh), and leaves in DIR, which must be new or empty:
#   every asset and its .sha256;
#   SHA256SUMS, the checksums of every asset (sha256sum -c SHA256SUMS);
#   toolchain.txt, the versions of what made them;
#   with --sign, SHA256SUMS.asc and segundos-VERSION.tar.gz.asc.
# The same commit and toolchain give the same bytes for whoever runs it,
# wherever: the umask, time zone and locale of the builds are set here, and
# their temporary folder is one of the release's own, removed at the end.
# --no-test runs each workflow's configure, build and package steps but not
# its tests, for a rebuild that only compares bytes.
# It refuses, before any build, a version that packaging/releases records at
# another commit than this one, and a preset's build folder that is not a
# build of this tree, as its CMakeCache.txt says or, where a configure did not
# end, the .release-tree it writes in each build folder it makes; the others
# it removes. Two workflows that make an asset of the same name stop it, and
# so does an asset whose name holds another version than project(VERSION).
# --sign KEY (a key id or fingerprint of a secret key of the user's gpg)
# signs every .rpm with it (rpmsign, the signature inside the package) before
# the checksums are written, so that each .rpm's .sha256 and SHA256SUMS hold
# the bytes published; then SHA256SUMS and the source tarball with gpg:
# armoured detached signatures, written after SHA256SUMS and so not in it.
# The signatures hold the time they were made and differ from run to run;
# every other file is the same bytes as without --sign, and a signed .rpm is
# the unsigned one but for its signature header. The key is tried before any
# build: no secret key, or one gpg cannot sign with, stops it at once, and so
# does a missing rpmsign.
# The files are made in a folder of their own inside DIR and moved into DIR
# once all are made. On INT, TERM, HUP or any error it first ends the build
# or test running (its process group, packaging/in-group.sh), then removes
# what it put in DIR, and DIR and its parents if it made them.
set -euo pipefail
shopt -s extglob
umask 022
export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
unset SOURCE_DATE_EPOCH
# No release is made past a test skipped for want of a tool.
export SEGUNDOS_STRICT=1

usage() { echo "usage: packaging/release.sh [--no-test] [--sign KEY] DIR" >&2; exit 2; }
steps=()
key=
while (($#)); do
  case $1 in
    --no-test) steps=(--no-test) ;;
    --sign)
      (($# >= 2)) && [[ -n $2 ]] || usage
      key=$2
      shift
      ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
(($# == 1)) || usage
target=$(realpath -m -- "$1")

# The key signs at the end, after the long builds: try it first.
if [[ -n $key ]]; then
  for tool in gpg rpmsign; do
    command -v $tool >/dev/null || { echo "release.sh: --sign needs $tool, which is not installed" >&2; exit 1; }
  done
  if ! gpg --batch --list-secret-keys -- "$key" >/dev/null 2>&1; then
    echo "release.sh: gpg has no secret key $key (gpg --list-secret-keys lists those it has)" >&2
    exit 1
  fi
  if ! gpg --batch --yes --detach-sign --local-user "$key" --output - </dev/null >/dev/null; then
    echo "release.sh: gpg cannot sign with $key (above, what it said)" >&2
    exit 1
  fi
fi

cd "$(dirname "$0")/.."
# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh
made=()
stage=
moved=()
# What the builds and tests write in a temporary folder is in one of the
# release's own, which goes at the end, however the release ends.
scratch=$(mktemp -d)
export TMPDIR=$scratch
# What a release that stops has put in DIR goes, and DIR with the parents it
# made; an interrupted build is ended first (in-group.sh).
finish() {
  local status=$? i name
  end_group
  rm -rf -- "$scratch"
  ((status != 0)) || return 0
  [[ -z $stage ]] || rm -rf -- "$stage"
  for name in "${moved[@]}"; do rm -f -- "$dir/$name"; done
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir -- "${made[i]}" 2>/dev/null || true; done
}
trap finish EXIT

if [[ -e $target && -n $(ls -A "$target") ]]; then
  echo "release.sh: $target is not empty" >&2
  exit 1
fi
# Files git does not track (an earlier release's folder, say) are not built
# from: the builds read tracked files only, the source tarball is the commit.
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the tree has changes that are not committed:" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi

version=$(sed -n 's/^project(segundos VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
if ! grep -q "^## \\[${version//./\\.}\\]" CHANGELOG.md; then
  echo "release.sh: CHANGELOG.md has no entry for version $version" >&2
  exit 1
fi
head=$(git rev-parse --verify HEAD)
while IFS= read -r line; do
  [[ -n $line && $line != \#* ]] || continue
  if ! [[ $line =~ ^([0-9]+\.[0-9]+\.[0-9]+)\ ([0-9a-f]{40})$ ]]; then
    echo "release.sh: packaging/releases: a line that is not VERSION COMMIT: $line" >&2
    exit 1
  fi
  if [[ ${BASH_REMATCH[1]} == "$version" && ${BASH_REMATCH[2]} != "$head" ]]; then
    echo "release.sh: $version was released from ${BASH_REMATCH[2]}: set the next version" >&2
    exit 1
  fi
done <packaging/releases

mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release[^"]*\)".*/\1/p')
((${#presets[@]})) || { echo "release.sh: no release workflow preset" >&2; exit 1; }
# Nothing of an earlier configure, or of another version, is packed: each
# build folder goes, once its cache shows it is a build of this tree (in
# rebuild.sh's disorderfs view, of the view). A folder this script made holds
# the tree's path too, for a configure stopped before it wrote the cache.
here=$(pwd -P)
for preset in "${presets[@]}"; do
  build=build-$preset
  [[ -e $build || -L $build ]] || continue
  home=
  if [[ -f $build/CMakeCache.txt ]]; then
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  elif [[ -f $build/.release-tree ]]; then
    home=$(cat "$build/.release-tree")
  fi
  if [[ -z $home || $(cd "$home" 2>/dev/null && pwd -P) != "$here" ]]; then
    echo "release.sh: $PWD/$build is not a build folder of this tree (it has no CMakeCache.txt of $PWD):" \
      "move it away or remove it" >&2
    exit 1
  fi
done
for preset in "${presets[@]}"; do
  rm -rf -- "build-$preset"
done

folder=$target
while [[ ! -e $folder && ! -L $folder ]]; do
  made=("$folder" "${made[@]}")
  folder=$(dirname "$folder")
done
mkdir -p -- "$target"
dir=$(cd "$target" && pwd)
stage=$(mktemp -d "$dir/.release.XXXXXX")

declare -A made_by=()
for preset in "${presets[@]}"; do
  mkdir "build-$preset"
  printf '%s\n' "$here" >"build-$preset/.release-tree"
  in_group packaging/workflow.sh "${steps[@]}" "$preset"
  shopt -s nullglob
  for asset in "build-$preset"/segundos[-_]*.{deb,rpm,tar.gz,zip}; do
    name=$(basename "$asset")
    if [[ $name != segundos[-_]"$version"@([-_]*|.tar.gz) ]]; then
      echo "release.sh: $PWD/$asset is not of version $version, project(VERSION)" >&2
      exit 1
    fi
    if [[ -n ${made_by[$name]:-} ]]; then
      echo "release.sh: $name is made by both $preset and ${made_by[$name]}" >&2
      exit 1
    fi
    made_by[$name]=$preset
    cp "$asset" "$asset.sha256" "$stage/"
  done
  shopt -u nullglob
done

cpus=$PWD/packaging/cpus.sh
cd "$stage"
mapfile -t assets < <(find . -maxdepth 1 -type f ! -name '*.sha256' -printf '%P\n' | LC_ALL=C sort)
for asset in "${assets[@]}"; do
  sha256sum -c --quiet "$asset.sha256"
done
# A signed .rpm is other bytes: its checksum is written again. rpm runs gpg
# as /usr/bin/gpg2, which Debian's gpg does not install.
if [[ -n $key ]]; then
  shopt -s nullglob
  for rpm in *.rpm; do
    rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" "$rpm" </dev/null
    sha256sum "$rpm" >"$rpm.sha256"
  done
  shopt -u nullglob
fi
sha256sum "${assets[@]}" >SHA256SUMS

# What made the assets: no name, folder or time of the builder.
{
  echo "$(cmake --version | sed -n 1p)"
  for compiler in $("$cpus" triplet | sort -u | sed 's/$/-g++/') x86_64-w64-mingw32-g++-posix; do
    echo "$compiler: $("$compiler" --version | sed -n 1p)"
  done
  echo "Debian packages:"
  dpkg-query -W -f '  ${Package} ${Version}\n' 'libc6-dev*' 'libstdc++-*-dev*' 'libgcc-*-dev*' \
    'mingw-w64-*' binutils 'binutils-*' dpkg rpm 'librpm*' 'liblzma*' tar gzip zip git 2>/dev/null | awk 'NF == 2' | LC_ALL=C sort
} >toolchain.txt

if [[ -n $key ]]; then
  source_tarball=segundos-$version.tar.gz
  [[ -f $source_tarball ]] || { echo "release.sh: no source tarball $source_tarball to sign" >&2; exit 1; }
  for file in SHA256SUMS "$source_tarball"; do
    gpg --batch --yes --armor --detach-sign --local-user "$key" --output "$file.asc" "$file"
    gpg --batch --verify "$file.asc" "$file"
  done
fi

cd "$dir"
mapfile -t names < <(find "$stage" -mindepth 1 -maxdepth 1 -printf '%P\n')
for name in "${names[@]}"; do
  moved+=("$name")
  mv -- "$stage/$name" "$name"
done
rmdir -- "$stage"
stage=
ls -l "$dir"

#!/usr/bin/env bash
# release.sh [--no-test] [--sign KEY] DIR
#
# Makes every release asset of the last commit from a fresh configure of each
# release workflow preset (every workflow preset whose name starts with
# "release": Linux on each CPU of packaging/cpus, Windows, the source
# tarball), each tested as its workflow says, and leaves in DIR, which must
# be new or empty:
#   every asset and its .sha256;
#   SHA256SUMS, the checksums of every asset (sha256sum -c SHA256SUMS);
#   toolchain.txt, the versions of what made them;
#   with --sign, SHA256SUMS.asc and segundos-VERSION.tar.gz.asc.
# The same commit and toolchain give the same bytes for whoever runs it,
# wherever: the umask, time zone and locale of the builds are set here.
# --no-test runs each workflow's configure, build and package steps but not
# its tests, for a rebuild that only compares bytes. Two workflows that make
# an asset of the same name stop it.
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
set -euo pipefail
shopt -s extglob
umask 022
export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
unset SOURCE_DATE_EPOCH
# No release is made past a test skipped for want of a tool.
export SEGUNDOS_STRICT=1

usage() { echo "usage: packaging/release.sh [--no-test] [--sign KEY] DIR" >&2; exit 2; }
test=yes
key=
while (($#)); do
  case $1 in
    --no-test) test= ;;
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

mkdir -p "$1"
dir=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

if [[ -n $(ls -A "$dir") ]]; then
  echo "release.sh: $dir is not empty" >&2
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

mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release[^"]*\)".*/\1/p')
((${#presets[@]})) || { echo "release.sh: no release workflow preset" >&2; exit 1; }
mapfile -t packaged < <(cpack --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
declare -A made_by=()
for preset in "${presets[@]}"; do
  if [[ -n $test ]]; then
    echo "### cmake --workflow --preset $preset --fresh"
    cmake --workflow --preset "$preset" --fresh
  else
    echo "### cmake --preset $preset --fresh, then its build and package presets"
    cmake --preset "$preset" --fresh
    cmake --build --preset "$preset"
    if [[ " ${packaged[*]} " == *" $preset "* ]]; then
      cpack --preset "$preset"
    fi
  fi
  shopt -s nullglob
  for asset in "build-$preset"/segundos[-_]*.{deb,rpm,tar.gz,zip}; do
    name=$(basename "$asset")
    if [[ -n ${made_by[$name]:-} ]]; then
      echo "release.sh: $name is made by both $preset and ${made_by[$name]}" >&2
      exit 1
    fi
    made_by[$name]=$preset
    cp "$asset" "$asset.sha256" "$dir/"
  done
  shopt -u nullglob
done

cpus=$PWD/packaging/cpus.sh
cd "$dir"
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
  shopt -s nullglob
  source_tarball=(segundos-+([0-9.]).tar.gz)
  shopt -u nullglob
  if ((${#source_tarball[@]} != 1)); then
    echo "release.sh: not one source tarball to sign: ${source_tarball[*]}" >&2
    exit 1
  fi
  for file in SHA256SUMS "${source_tarball[0]}"; do
    gpg --batch --yes --armor --detach-sign --local-user "$key" --output "$file.asc" "$file"
    gpg --batch --verify "$file.asc" "$file"
  done
fi

ls -l "$dir"

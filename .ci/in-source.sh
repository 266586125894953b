#!/usr/bin/env bash
# in-source.sh TARBALL: the source tarball, unpacked beside a packager's own
# debian/, is configured and built in its own folder, as some packagers do.
# The build may add CMake's own files (CMakeCache.txt, CMakeFiles/,
# cmake_install.cmake, CTestTestfile.cmake, Makefile, CPack*Config.cmake),
# the program and its own generated/ folder; it must change no file of the
# sources and add nothing else anywhere.
set -euo pipefail
tarball=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
cd "$work"/segundos-*/
mkdir debian
echo "the packager's own" >debian/changelog
find . -type f -exec sha256sum {} + | LC_ALL=C sort >"$work/before"
cmake -S . -B . >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cmake --build . >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
find . -type f -exec sha256sum {} + | LC_ALL=C sort >"$work/after"
changed=$(LC_ALL=C comm -13 "$work/before" "$work/after" | cut -c67- |
  grep -vE '(^|/)(CMakeFiles/.*|cmake_install\.cmake|CTestTestfile\.cmake|Makefile)$|^\./(CMakeCache\.txt|CPackConfig\.cmake|CPackSourceConfig\.cmake|segundos|generated/.*)$' || true)
if [[ -n $changed ]]; then
  echo "in-source.sh: the build in the source folder wrote into the sources:" >&2
  echo "$changed" >&2
  exit 1
fi
echo "in-source.sh: a build in the source folder wrote only CMake's files, the program and generated/"

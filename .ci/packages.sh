#!/usr/bin/env bash
# packages.sh: checks the release packages in build-release/ and build-mingw/
# (made by the release and mingw workflows):
#   - every checksum file matches its package;
#   - the zip unpacks, and its segundos.exe run under Wine prints the label's
#     line break as CR LF, and its text files have CR LF line ends;
#   - a second clone in another folder, built later with SOURCE_DATE_EPOCH
#     unset, gives byte-identical packages.
# The .deb and the tarball are installed and run on fresh systems by
# fresh-debian.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-release/segundos_*_amd64.deb build-release/segundos-*-linux-x86_64.tar.gz
  build-mingw/segundos-*-windows-x86_64.zip)
for package in "${packages[@]}"; do
  [[ -f $package && -f $package.sha256 ]] || { echo "packages.sh: no $package or its checksum" >&2; exit 1; }
  (cd "$(dirname "$package")" && sha256sum -c "$(basename "$package").sha256")
done

work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

echo "### the zip under Wine"
unzip -q build-mingw/segundos-*-windows-x86_64.zip -d "$work/zip"
folder=$(echo "$work"/zip/segundos-*-windows-x86_64)
ls "$folder"
for text in README.txt LICENSE.txt; do
  if grep -q $'[^\r]$' "$folder/$text" || ! grep -q $'\r$' "$folder/$text"; then
    echo "packages.sh: $text has a line that does not end in CR LF" >&2
    exit 1
  fi
done
printf '123456\n' >"$work/input"
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
/usr/lib/wine/wine64 "$folder/segundos.exe" <"$work/input" >"$work/output"
printf ' Digite a hora no formato \tHHMMSS  \r\nOtotal de segundos eh: 45296' | cmp - "$work/output"
echo "segundos.exe printed its prompt, CR LF and 45296"

echo "### the same packages from another clone"
git clone -q . "$work/clone"
sleep 1
(
  cd "$work/clone"
  unset SOURCE_DATE_EPOCH
  for preset in release mingw; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
    cpack --preset "$preset" >/dev/null
  done
)
for package in "${packages[@]}"; do
  cmp "$package" "$work/clone/$package"
  echo "$package: $(stat -c %s "$package") bytes, the same from both clones"
done

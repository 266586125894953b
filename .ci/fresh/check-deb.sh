#!/usr/bin/env bash
# check-deb.sh DEB QEMU [MODEL...]: on a system with no compiler, installs
# /packages/DEB, which must be of the architecture its name ends with, with
# apt-get (after dpkg --add-architecture where it is of
# another architecture than the system's), runs the program, finds both
# manual pages, then purges it; none of its files may be left. Where QEMU is
# not -, the program runs as qemu-QEMU-static -cpu MODEL for each MODEL
# (no binfmt_misc entry runs it otherwise); else by the kernel itself.
set -euo pipefail
deb=$1
qemu=$2
shift 2
/fresh/absent.sh cc c++ g++ clang
command -v man >/dev/null || { echo "### no man: man-db is not installed"; exit 1; }
arch=$(dpkg-deb -f "/packages/$deb" Architecture)
named=${deb%.deb}
[[ $arch == "${named##*_}" ]] || { echo "### $deb is a package of $arch, not ${named##*_}"; exit 1; }
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  dpkg --add-architecture "$arch"
  echo "### dpkg --add-architecture $arch: $(dpkg --print-foreign-architectures | tr '\n' ' ')"
fi
cd /packages
apt-get install -q "./$deb"
files=$(mktemp)
dpkg -L segundos >"$files"
echo "### installed: $(dpkg-query -W -f '${Package} ${Version} ${Architecture}' segundos) on $(dpkg --print-architecture)"
[[ $(command -v segundos) == /usr/bin/segundos ]] || { echo "segundos is not /usr/bin/segundos"; exit 1; }
if [[ $qemu == - ]]; then
  /fresh/check-program.sh segundos
else
  (($#)) || { echo "### no CPU model for qemu-$qemu"; exit 1; }
  for model; do
    /fresh/check-program.sh "qemu-$qemu-static" -cpu "$model" /usr/bin/segundos
  done
fi
# man ARGS... must print exactly the path $1.
page() {
  local want=$1 found
  shift
  found=$(man "$@")
  echo "man $*: $found"
  [[ $found == "$want" ]] || { echo "expected $want"; exit 1; }
}
page /usr/share/man/man1/segundos.1.gz -w segundos
page /usr/share/man/pt_BR/man1/segundos.1.gz -L pt_BR -w segundos
apt-get purge -q segundos
state=$(dpkg-query -W -f '${db:Status-Status}' segundos 2>/dev/null || true)
if [[ -n $state && $state != not-installed ]]; then
  echo "segundos is still $state"
  exit 1
fi
left=0
while read -r file; do
  if [[ ! -d $file && -e $file ]]; then
    echo "left behind: $file"
    left=1
  fi
done <"$files"
if [[ -e /usr/share/doc/segundos ]]; then
  echo "left behind: /usr/share/doc/segundos"
  left=1
fi
rm -f "$files"
((left == 0)) || exit 1
echo "### purged, and none of its files is left"

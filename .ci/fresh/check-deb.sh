#!/usr/bin/env bash
# check-deb.sh DEB [MODEL...]: on a system with no compiler, installs
# /packages/DEB with apt-get, runs the program (again as each qemu CPU MODEL),
# finds both manual pages, then purges it; none of its files may be left.
set -euo pipefail
deb=$1
shift
apt-get install -q man-db
/fresh/absent.sh cc c++ g++ clang
cd /packages
apt-get install -q "./$deb"
files=$(mktemp)
dpkg -L segundos >"$files"
echo "### installed: $(dpkg-query -W -f '${Package} ${Version} ${Architecture}' segundos) on $(dpkg --print-architecture)"
[[ $(command -v segundos) == /usr/bin/segundos ]] || { echo "segundos is not /usr/bin/segundos"; exit 1; }
/fresh/check-program.sh segundos
for model; do
  /fresh/check-program.sh env QEMU_CPU="$model" segundos
done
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

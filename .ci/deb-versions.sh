#!/usr/bin/env bash
# deb-versions.sh OLD_DIR NEW_DIR: prints the versions of the amd64 .debs of
# the two release folders, OLD's then NEW's, and fails unless NEW's is the
# newer, as an upgrade from OLD to NEW needs.
set -euo pipefail
(($# == 2)) || { echo "usage: .ci/deb-versions.sh OLD_DIR NEW_DIR" >&2; exit 2; }
# The version of the amd64 .deb in folder $1.
deb_version() {
  local debs=("$1"/segundos_*_amd64.deb)
  [[ -f ${debs[0]} ]] || { echo "deb-versions.sh: no amd64 .deb in $1" >&2; exit 1; }
  dpkg-deb --showformat '${Version}' --show "${debs[0]}"
}
old=$(deb_version "$1")
new=$(deb_version "$2")
dpkg --compare-versions "$new" gt "$old" ||
  { echo "deb-versions.sh: $2 holds $new, not newer than $1's $old" >&2; exit 1; }
echo "$old $new"

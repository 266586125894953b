#!/usr/bin/env bash
# check-tarball.sh TARBALL: unpacks /packages/TARBALL and runs the program in
# its bin/.
set -euo pipefail
tarball=$1
cd /packages
tar -xzf "$tarball"
programs=(segundos-*/bin/segundos)
((${#programs[@]} == 1)) && [[ -x ${programs[0]} ]] ||
  { echo "$tarball holds no one segundos-*/bin/segundos: ${programs[*]}"; exit 1; }
/fresh/check-program.sh "${programs[0]}"

#!/usr/bin/env bash
# check-tarball.sh TARBALL [MODEL...]: unpacks /packages/TARBALL and runs the
# program in its bin/ (again as each qemu CPU MODEL).
set -euo pipefail
tarball=$1
shift
cd /packages
tar -xzf "$tarball"
programs=(segundos-*/bin/segundos)
((${#programs[@]} == 1)) && [[ -x ${programs[0]} ]] ||
  { echo "$tarball holds no one segundos-*/bin/segundos: ${programs[*]}"; exit 1; }
/fresh/check-program.sh "${programs[0]}"
for model; do
  /fresh/check-program.sh env QEMU_CPU="$model" "${programs[0]}"
done

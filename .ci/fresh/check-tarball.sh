#!/usr/bin/env bash
# check-tarball.sh TARBALL QEMU [MODEL...]: unpacks /packages/TARBALL and
# runs the program in its bin/: as qemu-QEMU-static -cpu MODEL for each
# MODEL where QEMU is not -, else by the kernel itself.
set -euo pipefail
tarball=$1
qemu=$2
shift 2
cd /packages
tar -xzf "$tarball"
programs=(segundos-*/bin/segundos)
((${#programs[@]} == 1)) && [[ -x ${programs[0]} ]] ||
  { echo "$tarball holds no one segundos-*/bin/segundos: ${programs[*]}"; exit 1; }
if [[ $qemu == - ]]; then
  /fresh/check-program.sh "${programs[0]}"
else
  (($#)) || { echo "### no CPU model for qemu-$qemu"; exit 1; }
  for model; do
    /fresh/check-program.sh "qemu-$qemu-static" -cpu "$model" "${programs[0]}"
  done
fi

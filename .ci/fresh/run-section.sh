#!/usr/bin/env bash
# run-section.sh FILE: runs the commands in FILE (a section of the docs, as
# fresh-debian.sh read it) in /src with 123456 typed (/input), as root, where
# "sudo" does nothing.
set -euo pipefail
sudo() { "$@"; }
cd /src
exec </input
if [[ -n ${SEGUNDOS_STRICT:-} ]]; then
  echo "### with SEGUNDOS_STRICT=$SEGUNDOS_STRICT"
fi
# shellcheck disable=SC1090 # the commands are read from the docs
. "$1"

#!/usr/bin/env bash
# run-section.sh FILE: runs the commands in FILE (a section of the docs, as
# .ci/fresh/fresh.py read it) in /src with 123456 typed (/input), as a newcomer
# would: as the user newcomer, who owns /src and may use sudo
# (newcomer.sh).
set -euo pipefail
/fresh/newcomer.sh
chown -R newcomer: /src
echo "### as $(id newcomer)"
if [[ -n ${SEGUNDOS_STRICT:-} ]]; then
  echo "### with SEGUNDOS_STRICT=$SEGUNDOS_STRICT"
fi
# shellcheck disable=SC2016 # the commands run in the newcomer's shell
exec runuser -u newcomer -- bash -c 'set -euo pipefail && cd /src && . "$1"' bash "$1" </input

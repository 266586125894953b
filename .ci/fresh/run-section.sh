#!/usr/bin/env bash
# run-section.sh FILE: runs the commands in FILE (a section of the docs, as
# fresh-debian.sh read it) in /src with 123456 typed (/input), as a newcomer
# would: as the user newcomer, who owns /src and may use sudo, which is
# installed here for it (with no password, and DEBIAN_FRONTEND kept). Its uid
# and gid are NEWCOMER_UID, which no account or group of the machine outside
# has.
set -euo pipefail
if ! id newcomer >/dev/null 2>&1; then
  apt-get install -q sudo
  groupadd --gid "$NEWCOMER_UID" newcomer
  useradd --uid "$NEWCOMER_UID" --gid newcomer --no-log-init --create-home --shell /bin/bash newcomer
  printf '%s\n' 'newcomer ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += "DEBIAN_FRONTEND"' \
    >/etc/sudoers.d/newcomer
  chmod 0440 /etc/sudoers.d/newcomer
fi
chown -R newcomer: /src
echo "### as $(id newcomer)"
if [[ -n ${SEGUNDOS_STRICT:-} ]]; then
  echo "### with SEGUNDOS_STRICT=$SEGUNDOS_STRICT"
fi
# shellcheck disable=SC2016 # the commands run in the newcomer's shell
exec runuser -u newcomer -- bash -c 'set -euo pipefail && cd /src && . "$1"' bash "$1" </input

#!/usr/bin/env bash
# newcomer.sh: makes the user newcomer, who may use sudo (installed here for
# it, with no password, DEBIAN_FRONTEND kept), unless it is there. Its uid
# is the first useradd gives: the system's ids are a range of ids of its
# own on the machine outside (.ci/fresh/fresh.py), so no account there has it.
set -euo pipefail
id newcomer >/dev/null 2>&1 && exit 0
apt-get install -q sudo
useradd --no-log-init --create-home --shell /bin/bash newcomer
printf '%s\n' 'newcomer ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += "DEBIAN_FRONTEND"' \
  >/etc/sudoers.d/newcomer
chmod 0440 /etc/sudoers.d/newcomer

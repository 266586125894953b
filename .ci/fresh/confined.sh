#!/usr/bin/env bash
# confined.sh MARKER WRITTEN: root of this system, as the newcomer gets it
# with sudo, cannot reach the machine outside: /proc shows the system's
# processes alone (own-proc.sh), and chroot-escape.py, the classic chroot
# escape, lands in this system, where MARKER (a file of the machine's) is
# not, and writes WRITTEN here, not there; /proc/sys/kernel/core_pattern
# does not open for writing. Needs python3-minimal, which it installs.
set -euo pipefail
apt-get install -q python3-minimal
/fresh/newcomer.sh
as_root() {
  runuser -u newcomer -- sudo "$@" </dev/null
}
echo "### as newcomer, with sudo: $(as_root id)"
as_root /fresh/own-proc.sh
as_root python3 /fresh/chroot-escape.py "$1" "$2"
echo "### confined"

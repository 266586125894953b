#!/usr/bin/env bash
# enter.sh ROOT [NAME=VALUE...] COMMAND [ARG...]
# The one script here that runs on this machine, not in a fresh system:
# fresh-debian.sh starts it as the first process of a PID namespace of its
# own, in a mount namespace of its own where the namespace's /proc is mounted
# at ROOT/proc (in_root). It mounts a new instance of the pty file system in
# the system at ROOT, then becomes COMMAND there, chrooted, as a root login
# would, with only the environment given: COMMAND is the namespace's process
# 1, and when it ends the kernel ends every process left in the namespace.
# The mounts are in the namespace alone and go with it.
set -euo pipefail
root=$1
shift
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
  HOME=/root TERM=xterm DEBIAN_FRONTEND=noninteractive "$@"

#!/usr/bin/env bash
# enter.sh ROOT [NAME=VALUE...] COMMAND [ARG...]
# The one script here that runs on this machine, not in a fresh system:
# fresh-debian.sh starts it under `unshare --mount --propagation private`.
# It mounts /proc and a new instance of the pty file system in the system at
# ROOT, then runs COMMAND there, chrooted, as a root login would, with only
# the environment given. The mounts are in the namespace of this process
# alone and go with it.
set -euo pipefail
root=$1
shift
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
  HOME=/root TERM=xterm DEBIAN_FRONTEND=noninteractive "$@"

#!/usr/bin/env bash
# enter.sh ROOT [NAME=VALUE...] COMMAND [ARG...]
# The one script here that runs on this machine, not in a fresh system:
# fresh-debian.sh and upgrade.sh start it as the first process of a PID
# namespace of its own, in a mount namespace of its own where the namespace's
# /proc is mounted at ROOT/proc. It mounts a new instance of the pty file
# system in the system at ROOT, then becomes, chrooted there, a shell that
# runs COMMAND as a root login would, with only the environment given, and
# exits with its status. That shell is the namespace's process 1, inside the
# system: COMMAND is not, since the kernel lets no signal with its default
# action reach process 1, and a program that ends itself by a signal (as
# qemu-user does for a target's illegal instruction) would wait for ever.
# When the shell ends, the kernel ends every process left in the namespace;
# the mounts are in the namespace alone and go with it.
set -euo pipefail
root=$1
shift
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
# mmdebstrap makes /dev/ptmx a link to pts/ptmx; a device there is covered.
[[ -L $root/dev/ptmx ]] || mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
# shellcheck disable=SC2016 # the script of the shell in the system
exec chroot "$root" /bin/sh -c '/usr/bin/env -i "$@"; exit "$?"' sh \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME=/root TERM=xterm \
  DEBIAN_FRONTEND=noninteractive "$@"

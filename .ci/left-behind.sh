#!/usr/bin/env bash
# left-behind.sh COMMAND [ARG...]: runs COMMAND, a step of CI, and fails
# where it leaves behind a gpg socket folder (/run/user/UID/gnupg/d.*: that
# of a GNUPGHOME other than the user's own), a Wine server folder
# (/run/user/UID/wine/server-*), or a process still running once it has
# ended. COMMAND runs in a mount namespace of its own, /run/user there a
# folder of this check's own that holds UID, where gpg and Wine keep their
# folders: what another run on this machine makes is not seen, and this one
# leaves the machine's /run/user as it was. A process left is one of that
# namespace; each is named, then TERMed, KILLed 5 s later, and the folder
# removed. The GNUPGHOME COMMAND is given, the caller's, is ended
# (.ci/gnupg-end.sh) after COMMAND, as the caller ends it: what is left of it
# is not COMMAND's. The exit status is
# COMMAND's where it fails; otherwise 1 where anything was left, else 0.
# Where the machine has no /run/user, gpg keeps its sockets in each home and
# Wine its server folder in TMPDIR, which the steps remove with them: only
# the processes are then looked for. Needs root (the mount namespace).
set -euo pipefail

(($#)) || { echo "usage: .ci/left-behind.sh COMMAND [ARG...]" >&2; exit 2; }
((EUID == 0)) || { echo "left-behind.sh: needs root: COMMAND runs in a mount namespace of its own" >&2; exit 2; }

runtime=$(mktemp -d)
mkdir -m 700 "$runtime/$EUID"
namespace=
# The start time of process $1, or nothing.
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}
# The processes of the namespace: "PID START COMMAND".
of_namespace() {
  local ns pid start
  [[ -n $namespace ]] || return 0
  for ns in /proc/[0-9]*/ns/mnt; do
    [[ $(readlink "$ns" 2>/dev/null) == "$namespace" ]] || continue
    pid=${ns#/proc/}
    pid=${pid%/ns/mnt}
    start=$(start_time "$pid")
    [[ -n $start ]] || continue
    echo "$pid $start $(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline | cut -c 1-120)"
  done
}
# Ends the processes of the namespace, each while it is the one listed (pid
# and start time), then removes the folder.
end_namespace() {
  local pid start rest i line
  mapfile -t left < <(of_namespace)
  for ((i = 0; i < 50 && ${#left[@]}; i++)); do
    for line in "${left[@]}"; do
      read -r pid start rest <<<"$line"
      [[ $(start_time "$pid") == "$start" ]] || continue
      if ((i == 0)); then kill -TERM "$pid" 2>/dev/null || true; fi
      if ((i == 49)); then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    sleep 0.1
    mapfile -t left < <(of_namespace)
  done
  rm -rf "$runtime"
}
trap end_namespace EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The caller's GNUPGHOME is not the step's: it is ended (there, in the
# namespace) once COMMAND has ended, as the caller ends it at its own end.
status=0
unshare --mount --propagation private -- sh -c '
  { [ ! -d /run/user ] || mount --bind "$1" /run/user; } && readlink /proc/self/ns/mnt >"$1/namespace" || exit
  end=$2
  shift 2
  status=0
  "$@" || status=$?
  [ -z "${GNUPGHOME:-}" ] || "$end" "$GNUPGHOME"
  exit "$status"' sh "$runtime" "$(cd "$(dirname "$0")" && pwd)/gnupg-end.sh" "$@" || status=$?
namespace=$(cat "$runtime/namespace" 2>/dev/null) || true

found=0
shopt -s nullglob
for folder in "$runtime/$EUID"/gnupg/d.* "$runtime/$EUID"/wine/server-*; do
  echo "left-behind.sh: $* left /run/user/$EUID/${folder#"$runtime/$EUID/"}:" \
    "$(find "$folder" -mindepth 1 -printf '%P ' 2>/dev/null)" >&2
  found=1
done
mapfile -t left < <(of_namespace)
for line in "${left[@]}"; do
  echo "left-behind.sh: $* left running: $line" >&2
  found=1
done
if ((status != 0)); then
  exit "$status"
fi
((found == 0)) || exit 1
echo "left-behind.sh: $* left no gpg socket folder, Wine server folder or process"

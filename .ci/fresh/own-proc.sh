#!/usr/bin/env bash
# own-proc.sh: fails unless this system's processes see no other: this script
# is process 1 of its PID namespace, /proc/1/root is this system's own root,
# and every process /proc shows has that root too.
set -euo pipefail
((BASHPID == 1)) || { echo "### not process 1 of a namespace of its own, but $BASHPID"; exit 1; }
own=$(stat -c %d:%i /)
[[ $(stat -L -c %d:%i /proc/1/root) == "$own" ]] ||
  { echo "### /proc/1/root is not this system's root"; exit 1; }
seen=()
for process in /proc/[0-9]*; do
  root=$(stat -L -c %d:%i "$process/root" 2>/dev/null) || continue
  [[ $root == "$own" ]] || { echo "### ${process#/proc/} has another root"; exit 1; }
  seen+=("${process#/proc/} $(cat "$process/comm" 2>/dev/null)")
done
IFS=,
echo "### /proc shows ${#seen[@]} processes, all with this system's root: ${seen[*]}"

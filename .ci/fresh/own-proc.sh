#!/usr/bin/env bash
# own-proc.sh: fails unless this system's processes see no other: process 1
# of its PID namespace has this system's own root, and so has every process
# /proc shows; a process whose root cannot be read is another's.
set -euo pipefail
own=$(stat -c %d:%i /)
[[ $(stat -L -c %d:%i /proc/1/root) == "$own" ]] ||
  { echo "### /proc/1/root is not this system's root"; exit 1; }
seen=()
for process in /proc/[0-9]*; do
  if ! root=$(stat -L -c %d:%i "$process/root" 2>/dev/null); then
    # Gone since the list was read, or another's.
    [[ ! -e $process ]] && continue
    echo "### ${process#/proc/} ($(cat "$process/comm" 2>/dev/null)): its root cannot be read: another's process"
    exit 1
  fi
  [[ $root == "$own" ]] || { echo "### ${process#/proc/} has another root"; exit 1; }
  seen+=("${process#/proc/} $(cat "$process/comm" 2>/dev/null)")
done
IFS=,
echo "### /proc shows ${#seen[@]} processes, all with this system's root: ${seen[*]}"

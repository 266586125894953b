#!/usr/bin/env bash
# free-uid.sh FROM: prints the first number from FROM up to 64999 that no
# account or group of this machine has (getent, so network accounts count
# too) and that no range of /etc/subuid or /etc/subgid holds: an id that
# nobody outside can be, for a user made for one run.
set -euo pipefail
(($# == 1)) && [[ $1 =~ ^[0-9]+$ ]] || { echo "usage: .ci/free-uid.sh FROM" >&2; exit 2; }
ranges=$(cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: 'NF == 3 { print $2, $2 + $3 - 1 }')
for ((id = $1; id <= 64999; id++)); do
  getent passwd "$id" >/dev/null || getent group "$id" >/dev/null && continue
  while read -r low high; do
    [[ -n $low ]] && ((id >= low && id <= high)) && continue 2
  done <<<"$ranges"
  echo "$id"
  exit 0
done
echo "free-uid.sh: no free id from $1 to 64999" >&2
exit 1

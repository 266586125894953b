#!/usr/bin/env bash
# background.sh fails|waits WORK: starts two background groups, one that
# waits, one that exits 3 at once, and waits for the second; then, with
# fails, fails once WORK/go is there, with waits, waits for the first.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=packaging/in-group.sh
source "$here/packaging/in-group.sh"
trap end_group EXIT
in_background waiting sh -c 'echo waiting begins; exec "$0"' "$here/wait.sh"
in_background quick sh -c 'echo quick says this; exit 3'
status=0
wait_background quick || status=$?
echo "quick: status $status"
case $1 in
  fails)
    until [[ -e $2/go ]]; do sleep 0.1; done
    false
    ;;
  waits) wait_background waiting ;;
esac

#!/usr/bin/env bash
# reuse.sh DIR: a background group that writes its pid to DIR/job and ends
# at once; end_group once a line comes from the FIFO DIR/go, so that nothing
# starts here while the next pid is steered.
set -euo pipefail
# shellcheck source=packaging/in-group.sh
source "$(dirname "$0")/packaging/in-group.sh"
# shellcheck disable=SC2016 # the pid of the group's own shell
in_background quick sh -c 'echo $$ >"$0"' "$1/job"
read -r _ <"$1/go"
end_group 2>/dev/null

#!/usr/bin/env bash
# forks.sh DIR: forks-group.sh in the background, ended once DIR/go is
# there; what end_group says goes to DIR/said.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=packaging/in-group.sh
source "$here/packaging/in-group.sh"
in_background forks "$here/forks-group.sh"
until [[ -e $1/go ]]; do sleep 0.1; done
end_group 2>"$1/said"

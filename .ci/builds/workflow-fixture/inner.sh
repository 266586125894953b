#!/usr/bin/env bash
# inner.sh DIR: deaf.sh in a group of its own; its trap ends that group,
# then takes half a second more to clean up, and writes DIR/cleaned.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=packaging/in-group.sh
source "$here/packaging/in-group.sh"
cleaned=$1/cleaned
trap 'end_group 2>/dev/null; sleep 0.5; echo cleaned >"$cleaned"' EXIT
in_group "$here/deaf.sh"

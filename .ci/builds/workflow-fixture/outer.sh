#!/usr/bin/env bash
# outer.sh DIR: inner.sh DIR in a group of its own.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=packaging/in-group.sh
source "$here/packaging/in-group.sh"
trap end_group EXIT
in_group "$here/inner.sh" "$1"

#!/usr/bin/env bash
# cpus.sh COLUMN...: the columns named, by their header in packaging/cpus,
# of every row of that table, one row a line; packaging/cpus.py, the table's
# one reader, prints them. Needs /usr/bin/python3.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/cpus.py" "$@"

#!/bin/sh
# rebuild.sh --key KEYRING DIR | --unsigned DIR: the command a rebuilder
# types, kept by this name; the rebuild is .ci/release/rebuild.py, whose
# header says what it checks and does, run here by Debian's python3.
exec /usr/bin/python3 "$(dirname "$0")/release/rebuild.py" "$@"

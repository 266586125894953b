#!/bin/sh
# signatures.sh DIR KEYRING: .ci/signatures.py DIR KEYRING, by its old name, for the scripts that call it so.
exec /usr/bin/python3 "$(dirname "$0")/signatures.py" "$@"

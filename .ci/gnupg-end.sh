#!/bin/sh
# gnupg-end.sh HOME...: .ci/gnupg-end.py HOME..., by its old name, for the shell scripts that call it so.
exec /usr/bin/python3 "$(dirname "$0")/gnupg-end.py" "$@"

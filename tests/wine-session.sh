#!/bin/sh
# wine-session.sh start|stop WINE WINESERVER
#
# The tests of a Windows build run in one Wine session: a persistent
# wineserver, with Wine's own background processes started once here, away
# from the tests' pipes. Otherwise each run of the program starts them anew,
# they inherit its output pipes, and every run waits for them to end. None
# of them may keep the pipes of CTest either.
#
# The session ends however the tests end: stop ends it and removes its
# folder in /run/user/UID/wine; where stop never runs (CTest killed), the
# wineserver ends itself, and Wine's processes with it, once no program has
# run in it for a minute. start first ends a session an earlier run left in
# the prefix. Each call to Wine is bounded in time.
set -eu
wine=$2
wineserver=$3

# Ends the wineserver of $WINEPREFIX, and every Wine process with it, and
# waits for it to be gone.
end_session() {
  timeout 30 "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  timeout 30 "$wineserver" -w </dev/null >/dev/null 2>&1 ||
    { echo "wine-session.sh: the wineserver of $WINEPREFIX is still there after 30 s" >&2; exit 1; }
}

case $1 in
start)
  mkdir -p "$WINEPREFIX"
  end_session
  timeout 30 "$wineserver" -p60 </dev/null >/dev/null 2>&1
  timeout 300 "$wine" wineboot --init </dev/null >/dev/null 2>&1
  ;;
stop)
  end_session
  if [ -d "$WINEPREFIX" ]; then
    rm -rf "/run/user/$(id -u)/wine/server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  fi
  ;;
esac

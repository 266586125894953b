#!/bin/sh
# wine-session.sh start|stop WINE WINESERVER
#
# The tests of a Windows build run in one Wine session: a persistent
# wineserver, with Wine's own background processes started once here, away
# from the tests' pipes. Otherwise each run of the program starts them anew,
# they inherit its output pipes, and every run waits for them to end. None
# of them may keep the pipes of CTest either.
set -eu
wine=$2
wineserver=$3
case $1 in
start)
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  ;;
stop)
  "$wineserver" -k || true
  ;;
esac

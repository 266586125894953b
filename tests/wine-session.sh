#!/bin/sh
# wine-session.sh start|stop WINE WINESERVER
#
# The tests of a Windows build run in one Wine session: a persistent
# wineserver, with Wine's own background processes started once here, away
# from the tests' pipes. Otherwise each run of the program starts them anew,
# they inherit its output pipes, and every run waits for them to end. None
# of them may keep the pipes of CTest either.
#
# The session lives no longer than the CTest that started it. start, run by
# CTest, first ends a session an earlier run left in the prefix, then starts
# a watcher in a session of its own (a TERM or KILL to CTest's process group
# does not reach it), its output nowhere, before Wine itself: the watcher
# waits for that CTest (its pid and start time, so never another process
# given the same pid) to be gone and, where CTest led a process group, for
# the group's last test to end too (at most two minutes), then ends the
# session. stop ends the session, then the watcher. To end the session is to
# run `wineserver -k` for $WINEPREFIX, which ends every Wine process of it,
# wait for the wineserver to go, and remove its server folder:
# /run/user/UID/wine/server-DEV-INODE, or, where /run/user/UID is missing,
# the folder ${TMPDIR:-/tmp}/wine-XXXXXX that $WINEPREFIX/wineserver names
# (Debian's Wine), and /tmp/wine-XXXXXX of the same name. Each call to Wine
# is bounded in time.
set -eu
wine=$2
wineserver=$3
watcher_file=$WINEPREFIX/.session-watcher

# The start time of process $1 (field 22 of /proc/PID/stat, after the
# command's name, which may hold spaces and parentheses), or nothing where it
# has ended (a zombie, its parent not yet told, has ended too).
start_time() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # shellcheck disable=SC2086 # the fields, split
  set -- ${stat##*) }
  [ "$1" = Z ] || echo "${20}"
}

# Whether process $1 still runs, the same that started at $2.
running() {
  [ -n "$2" ] && [ "$(start_time "$1")" = "$2" ]
}

# Ends the wineserver of $WINEPREFIX that Wine finds from here, and every
# Wine process with it, and waits for it to be gone.
end_server() {
  timeout 30 "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  timeout 30 "$wineserver" -w </dev/null >/dev/null 2>&1 ||
    { echo "wine-session.sh: the wineserver of $WINEPREFIX is still there after 30 s" >&2; exit 1; }
}

# Ends the session of $WINEPREFIX and removes its server folder. Without
# /run/user/UID, a program run with no TMPDIR (a test of an empty
# environment) finds no server in /tmp and starts another there, in a folder
# of the same name: that one is ended and removed too.
end_session() {
  end_server
  if [ "${TMPDIR:-/tmp}" != /tmp ]; then (unset TMPDIR && end_server); fi
  [ -d "$WINEPREFIX" ] || return 0
  server=server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")
  rm -rf "/run/user/$(id -u)/wine/$server"
  if [ -f "$WINEPREFIX/wineserver" ]; then
    tmp=$(cat "$WINEPREFIX/wineserver")
    case $tmp in
      wine-??????) rm -rf "${TMPDIR:-/tmp}/$tmp" "/tmp/$tmp" ;;
      *) echo "wine-session.sh: $WINEPREFIX/wineserver names $tmp, not a wine-XXXXXX folder: left alone" >&2 ;;
    esac
    rm -f "$WINEPREFIX/wineserver"
  fi
}

# Ends the watcher $watcher_file names, where it still runs.
end_watcher() {
  [ -f "$watcher_file" ] || return 0
  read -r pid started <"$watcher_file" || true
  if running "${pid:-}" "${started:-}"; then
    kill -TERM "$pid" 2>/dev/null || true
    tenths=0
    while running "$pid" "$started" && [ "$tenths" -lt 50 ]; do
      sleep 0.1
      tenths=$((tenths + 1))
    done
  fi
  rm -f "$watcher_file"
}

case $1 in
start)
  mkdir -p "$WINEPREFIX"
  end_watcher
  end_session
  ctest=$PPID
  ctest_started=$(start_time "$ctest")
  leader=
  [ "$(ps -o pgid= -p "$ctest" | tr -d ' ')" != "$ctest" ] || leader=leader
  setsid sh "$0" watch "$wine" "$wineserver" "$ctest" "$ctest_started" $leader </dev/null >/dev/null 2>&1 &
  watcher=$!
  echo "$watcher $(start_time "$watcher")" >"$watcher_file"
  timeout 30 "$wineserver" -p60 </dev/null >/dev/null 2>&1
  timeout 300 "$wine" wineboot --init </dev/null >/dev/null 2>&1
  ;;
watch)
  ctest=$4
  ctest_started=$5
  while running "$ctest" "$ctest_started"; do sleep 1; done
  # The group's tests, which a TERM to it ends too, may start Wine again
  # until they have gone.
  if [ "${6:-}" = leader ]; then
    seconds=0
    while kill -0 -- "-$ctest" 2>/dev/null && [ "$seconds" -lt 120 ]; do
      sleep 1
      seconds=$((seconds + 1))
    done
  fi
  end_session
  rm -f "$watcher_file"
  ;;
stop)
  end_session
  end_watcher
  ;;
*)
  echo "wine-session.sh: $1: not start, stop or watch" >&2
  exit 2
  ;;
esac

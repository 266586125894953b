# shellcheck shell=bash
# in-group.sh, sourced by the scripts that run long commands.
#
# `in_group COMMAND [ARG...]` runs COMMAND, its standard input /dev/null, in
# a session and so a process group of its own (setsid), with INT and QUIT
# at their defaults (bash has a command started with & ignore both, and a
# script that ignores INT when it starts cannot trap it); it waits for
# COMMAND and returns its status, and where that is not 0 ends what is left
# of its group (a test run whose ctest was killed leaves its tests running).
# Once this file is sourced, INT, TERM or HUP ends the group running, and the
# script exits 128 + the signal's number, which runs its EXIT trap after the
# group is gone. A group is ended by TERM to each of its processes, then KILL
# to those still there a minute later: a script's own trap may take that
# long to end what it started and remove what it made.
#
# COMMAND is outside the terminal's foreground group: Ctrl-C reaches it
# through the script, as TERM. In a subshell the traps are not those set
# here: call in_group from the script itself.

group=

in_group() {
  local status=0
  setsid -- env --default-signal=INT,QUIT -- "$@" </dev/null &
  group=$!
  wait "$group" || status=$?
  ((status == 0)) || end_group
  group=
  return "$status"
}

# Whether a process of the group is left. Right after `&` the child may not
# have made its session yet, so its own id is tried too.
group_left() {
  kill -0 -- "-$group" 2>/dev/null || kill -0 "$group" 2>/dev/null
}

end_group() {
  [[ -n $group ]] || return 0
  local tenths
  kill -TERM -- "-$group" 2>/dev/null || kill -TERM "$group" 2>/dev/null || true
  for ((tenths = 0; tenths < 600; tenths++)); do
    group_left || { group=; return 0; }
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || kill -KILL "$group" 2>/dev/null || true
  group=
}

for group_signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the number is that of this signal, now
  trap "end_group; exit $((128 + $(kill -l "$group_signal")))" "$group_signal"
done
unset group_signal

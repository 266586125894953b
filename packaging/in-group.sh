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
# `in_background NAME COMMAND [ARG...]` starts COMMAND in a session of its
# own in the same way, its output into a file, and returns at once;
# `wait_background NAME` waits for it, prints its output and returns its
# status. end_group ends the group running and each one in the background,
# and prints what those printed; a signal does that, and a script that
# starts one calls end_group on its way out too, so that none outlives it.
#
# COMMAND is outside the terminal's foreground group: Ctrl-C reaches it
# through the script, as TERM. In a subshell the traps are not those set
# here: call in_group from the script itself.

group=
declare -A background=() background_log=()

in_group() {
  local status=0
  setsid -- env --default-signal=INT,QUIT -- "$@" </dev/null &
  group=$!
  wait "$group" || status=$?
  ((status == 0)) || end_groups "$group"
  group=
  return "$status"
}

in_background() {
  local name=$1
  shift
  background_log[$name]=$(mktemp)
  setsid -- env --default-signal=INT,QUIT -- "$@" </dev/null >"${background_log[$name]}" 2>&1 &
  background[$name]=$!
}

wait_background() {
  local name=$1 status=0
  wait "${background[$name]}" || status=$?
  unset "background[$name]"
  cat "${background_log[$name]}"
  rm -f "${background_log[$name]}"
  unset "background_log[$name]"
  return "$status"
}

# Whether a process of the group $1 is left. Right after `&` the child may not
# have made its session yet, so its own id is tried too.
group_left() {
  kill -0 -- "-$1" 2>/dev/null || kill -0 "$1" 2>/dev/null
}

# Ends the groups $@: TERM to each, then KILL to those left a minute later.
end_groups() {
  local groups=("$@") left=() one tenths
  for one in "${groups[@]}"; do
    kill -TERM -- "-$one" 2>/dev/null || kill -TERM "$one" 2>/dev/null || true
  done
  for ((tenths = 0; tenths < 600; tenths++)); do
    left=()
    for one in "${groups[@]}"; do
      ! group_left "$one" || left+=("$one")
    done
    ((${#left[@]})) || return 0
    groups=("${left[@]}")
    sleep 0.1
  done
  for one in "${left[@]}"; do
    kill -KILL -- "-$one" 2>/dev/null || kill -KILL "$one" 2>/dev/null || true
  done
}

# Ends the group running and those in the background, and prints what each
# of these printed.
end_group() {
  local name
  end_groups ${group:+"$group"} "${background[@]}"
  for name in "${!background_log[@]}"; do
    echo "=== what $name printed before it was ended:" >&2
    cat "${background_log[$name]}" >&2
    rm -f "${background_log[$name]}"
  done
  group=
  background=() background_log=()
}

for group_signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the number is that of this signal, now
  trap "end_group; exit $((128 + $(kill -l "$group_signal")))" "$group_signal"
done
unset group_signal

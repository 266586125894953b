# shellcheck shell=bash
# in-group.sh, sourced by the scripts that run long commands.
#
# `in_group COMMAND [ARG...]` runs COMMAND, its standard input /dev/null, in
# a process group of its own, with INT and QUIT at their defaults (bash has
# a command started with & ignore both, and a script that ignores INT when
# it starts cannot trap it); it waits for COMMAND and returns its status
# (128 + N where signal N ended it), and where that is not 0 ends what is
# left of its group (a test run whose ctest was killed leaves its tests
# running). Once this file is sourced, INT, TERM or HUP ends the group
# running, and the script exits 128 + the signal's number, which runs its
# EXIT trap after the group is gone.
#
# `in_background NAME COMMAND [ARG...]` starts COMMAND in the same way, its
# output into a file, and returns at once; `wait_background NAME` waits for
# it, prints its output and returns its status. end_group ends the group
# running and each one in the background, and prints what those printed; a
# signal does that, and a script that starts one calls end_group on its way
# out too, so that none outlives it.
#
# Only what the script started is ever signalled, and this is made sure of,
# not guessed: no pid is kept to be signalled later, since the kernel gives a
# pid that has ended to the next process it makes. Each COMMAND has a leader,
# a small Python program started here: it makes a session of its own, runs
# COMMAND as its child in a new process group whose id is COMMAND's pid, and
# learns how COMMAND ended without reaping it (waitid with WNOWAIT). While
# the leader has not reaped COMMAND, COMMAND's pid, and so the group's id,
# stays taken, even once COMMAND has ended; the leader alone signals that
# group, and it reaps COMMAND only when it has done with it and is about to
# exit. The leader is a child subreaper too, and reaps what its group leaves
# (init may take its time, and an ended process not reaped still counts as
# one of its group). The script talks to its leader through two pipes, never
# by pid: it asks it to end the group or lets it go, and reads from it
# COMMAND's status and that the group has ended. (A pid checked together with its start time
# would also do, but not for a group whose first process has ended while
# others are left: it is those the group is ended for.) A leader whose script
# is gone (the pidfd it holds on the script says so), or that gets INT, TERM
# or HUP itself, ends its group and exits: a script killed outright leaves no
# group behind.
#
# A group is ended by TERM, then, if some of it is left after the grace, by
# KILL, sent again every tenth of a second (a process that keeps forking
# outlives one KILL to the group) for up to a quarter of the grace or
# 5 seconds, whichever is less; then the leader names, on its standard error,
# what is still there. The grace is SEGUNDOS_GRACE seconds (60 where it is
# not set): a script's own trap may take that long to end what it started
# and remove what it made. COMMAND gets SEGUNDOS_GRACE set to two thirds of
# its leader's grace less that KILL time, never below a second: what a
# COMMAND that sources this file starts is then ended, KILLs included,
# within two thirds of the time its own leader gives it, and the last third
# is left for the rest of its trap, at each level of scripts that run
# scripts, down to a second.
#
# COMMAND is outside the terminal's foreground group: Ctrl-C reaches it
# through the script, as TERM. In a subshell the traps are not those set
# here: call in_group from the script itself. Needs python3 and Linux (pidfd,
# /proc).

if ! [[ ${SEGUNDOS_GRACE:-60} =~ ^[0-9]+(\.[0-9]+)?$ && ${SEGUNDOS_GRACE:-60} =~ [1-9] ]]; then
  echo "in-group.sh: SEGUNDOS_GRACE is \"$SEGUNDOS_GRACE\", not a number of seconds above 0" >&2
  exit 2
fi

# The leader, beside this file: its header says how the script talks to it.
in_group_leader=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/group-leader.py

group=
group_control=
group_status=
declare -A background=() background_control=() background_status=() background_log=()

# Starts the leader of the command $2..., its output into the file $1 (the
# script's where $1 is empty), and sets started (its pid), started_control
# and started_status (the script's ends of its pipes).
in_group_start() {
  # The words of a command started with & are expanded in the child.
  local log=$1 pipe status_w closing fds shell=$BASHPID
  shift
  # Pipes with no name: <(:) is one, opened again through /proc for each end.
  exec {started_control}<> <(:)
  exec {pipe}<> <(:)
  exec {started_status}</proc/self/fd/"$pipe" {status_w}>/proc/self/fd/"$pipe"
  exec {pipe}>&-
  fds=(${group_control:+"$group_control" "$group_status"} "${background_control[@]}" "${background_status[@]}"
    "$started_control" "$started_status" "$status_w")
  closing=$(IFS=,; echo "${fds[*]}")
  if [[ -n $log ]]; then
    python3 "$in_group_leader" "$shell" "${SEGUNDOS_GRACE:-60}" "$closing" "$@" \
      3>&"$status_w" 4<&"$started_control" </dev/null >"$log" 2>&1 &
  else
    python3 "$in_group_leader" "$shell" "${SEGUNDOS_GRACE:-60}" "$closing" "$@" \
      3>&"$status_w" 4<&"$started_control" </dev/null &
  fi
  started=$!
  exec {status_w}>&-
}

# Reads from the leader $2 (its pipe $1) the status of its command, and
# returns it; where the leader ended without saying it, the leader's.
in_group_result() {
  local word number status=0
  while read -r -u "$1" word number; do
    [[ $word != status ]] || return "$number"
  done
  wait "$2" || status=$?
  echo "in-group.sh: the leader of a group ended with status $status before its command" >&2
  return $((status == 0 ? 1 : status))
}

# Lets the leader $3 go (its pipes $1 and $2) and waits for it to exit.
in_group_release() {
  local control=$1 status=$2
  echo release >&"$control"
  exec {control}>&- {status}<&-
  wait "$3" 2>/dev/null || true
}

# Asks the leaders whose pipes are $@ (to it, from it, a pair at a time) to
# end their groups, all at once, and waits until each has.
in_group_end() {
  local pairs=("$@") i word
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do echo end >&"${pairs[i]}"; done
  for ((i = 1; i < ${#pairs[@]}; i += 2)); do
    while read -r -u "${pairs[i]}" word && [[ $word != ended ]]; do :; done
  done
}

# A leader is taken out of the tables before it is let go: a signal that
# comes in between leaves it to end its group once the script is gone.
in_group() {
  local status=0 leader control from
  in_group_start "" "$@"
  group=$started group_control=$started_control group_status=$started_status
  in_group_result "$group_status" "$group" || status=$?
  ((status == 0)) || in_group_end "$group_control" "$group_status"
  leader=$group control=$group_control from=$group_status
  group='' group_control='' group_status=''
  in_group_release "$control" "$from" "$leader"
  return "$status"
}

in_background() {
  local name=$1
  shift
  background_log[$name]=$(mktemp)
  in_group_start "${background_log[$name]}" "$@"
  background[$name]=$started
  background_control[$name]=$started_control
  background_status[$name]=$started_status
}

wait_background() {
  local name=$1 status=0 leader control from
  in_group_result "${background_status[$name]}" "${background[$name]}" || status=$?
  leader=${background[$name]} control=${background_control[$name]} from=${background_status[$name]}
  unset "background[$name]" "background_control[$name]" "background_status[$name]"
  in_group_release "$control" "$from" "$leader"
  cat "${background_log[$name]}"
  rm -f "${background_log[$name]}"
  unset "background_log[$name]"
  return "$status"
}

# Ends the group running and those in the background, and prints what each
# of these printed.
end_group() {
  local name pairs=() leaders=() i
  [[ -z $group ]] || { pairs+=("$group_control" "$group_status"); leaders+=("$group"); }
  for name in "${!background[@]}"; do
    pairs+=("${background_control[$name]}" "${background_status[$name]}")
    leaders+=("${background[$name]}")
  done
  in_group_end "${pairs[@]}"
  group='' group_control='' group_status=''
  background=() background_control=() background_status=()
  for ((i = 0; i < ${#leaders[@]}; i++)); do
    in_group_release "${pairs[2 * i]}" "${pairs[2 * i + 1]}" "${leaders[i]}"
  done
  for name in "${!background_log[@]}"; do
    echo "=== what $name printed before it was ended:" >&2
    cat "${background_log[$name]}" >&2
    rm -f "${background_log[$name]}"
  done
  background_log=()
}

for group_signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the number is that of this signal, now
  trap "end_group; exit $((128 + $(kill -l "$group_signal")))" "$group_signal"
done
unset group_signal

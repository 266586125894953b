#!/usr/bin/env bash
# workflow-steps.sh: packaging/workflow.sh on a small CMake project of its
# own (.ci/workflow-fixture, its presets a workflow of each step for a test
# that passes, one that fails and one that waits, copied into a scratch
# folder with this tree's workflow.sh, preset-steps.py, in-group.sh and
# group-leader.py), one row of the table below a run: a workflow that
# passes, one whose test fails, ctest killed alone (TERM, KILL) while a test
# runs, INT, TERM or HUP sent to the script, a ctest that exits 0 with no
# summary. Each
# run must end with its status and its last line on standard error, print
# its steps, and leave no process of its test behind. Then in-group.sh's
# background groups, in a script that starts two (one that waits, one that
# exits 3 at once) and waits for the second: the status and output it gets,
# and where the script fails, gets TERM, or its group INT, that the one
# waiting is ended, with what it printed shown. Then what in-group.sh
# signals, each case a script of its own:
#   - a pid used again: in a PID namespace of its own (unshare, in a user
#     namespace of its own where the caller is root, which may then steer
#     the pids of that namespace: this needs no root), a background group
#     ends at once; the next pid the kernel gives is
#     steered to its command's (ns_last_pid) and a stranger started, which
#     records each TERM it gets; end_group must send it none;
#   - a group whose process ignores TERM and keeps forking, with a grace of
#     a second (SEGUNDOS_GRACE): end_group must end all of it, KILLs and
#     all, within 15 seconds, and say nothing;
#   - a script in the group of another, whose trap ends a group of its own
#     that ignores TERM, then takes half a second more to clean up: TERM to
#     the outer one, with a grace of 3 seconds, must leave the inner one's
#     clean-up done and no process of the inner group.
# Needs cmake, ctest, cpack, ninja, and for the first case unshare.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

tree=$work/tree
mkdir -p "$tree/packaging" "$work/fake"
cp packaging/workflow.sh packaging/preset-steps.py packaging/in-group.sh packaging/group-leader.py "$tree/packaging/"
# The test that waits, a script found by its path, which is this run's own.
printf '#!/bin/sh\nsleep 300\n' >"$tree/wait.sh"
# A ctest that runs no test and says nothing.
printf '#!/bin/sh\nexit 0\n' >"$work/fake/ctest"
chmod +x "$tree/wait.sh" "$work/fake/ctest"
cp .ci/workflow-fixture/CMakeLists.txt .ci/workflow-fixture/CMakePresets.json "$tree/"

# Prints the id of the first process whose command line is $1 and whose
# parent is $2 (any where $2 is empty), waiting for it up to 60 seconds.
wait_for() {
  local found tenths
  for ((tenths = 0; tenths < 600; tenths++)); do
    found=$(pgrep -f -x -- "$1" ${2:+-P "$2"} | head -n 1) || true
    [[ -z $found ]] || { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}

# Waits up to a minute for the run $pid, stopped by $1, to end (then KILL to
# its group, said in $said), and sets $got to its status.
end_of_run() {
  local tenths
  got=0
  for ((tenths = 0; tenths < 600; tenths++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    said="still running a minute after $1"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" || got=$?
  pid=
}

failed=0
# name | arguments of workflow.sh | how it is stopped | status | last line on
# standard error | the steps it prints
while IFS='|' read -r name arguments how status last steps; do
  read -r name <<<"$name"
  read -r -a arguments <<<"$arguments"
  read -r how status <<<"$how $status"
  last=$(sed 's/^ *//; s/ *$//' <<<"$last")
  read -r -a steps <<<"$steps"
  path=$PATH
  [[ $how != fake-ctest ]] || path=$work/fake:$PATH
  # A group of its own, INT as in the foreground, as a shell runs a command.
  PATH=$path setsid env --default-signal=INT "$tree/packaging/workflow.sh" "${arguments[@]}" \
    >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  waiting='' group='' said=''
  if [[ $how != none && $how != fake-ctest ]]; then
    if ! waiting=$(wait_for "/bin/sh $tree/wait.sh"); then
      said="its test never ran"
    else
      group=$(ps -o pgid= -p "$waiting" | tr -d ' ')
      ctest=$(ps -o ppid= -p "$waiting" | tr -d ' ')
      if [[ $(ps -o comm= -p "$ctest") != ctest ]]; then
        said="its test's parent is not ctest"
      else
        case $how in
          ctest-*) kill -s "${how#ctest-}" "$ctest" ;;
          INT-group) kill -INT -- "-$pid" ;;
          *) kill -s "$how" "$pid" ;;
        esac
      fi
    fi
  fi
  end_of_run "$how"
  printed=$(sed -n 's/^### \([a-z]*\) .*/\1/p' "$work/out" | tr '\n' ' ')
  if [[ -z $said ]]; then
    if ((got != status)); then
      said="status $got, not $status"
    elif [[ -n $last && $(tail -n 1 "$work/err") != "$last" ]]; then
      said="its last line on standard error is not: $last"
    elif [[ $printed != "${steps[*]} " ]]; then
      said="it printed the steps $printed, not ${steps[*]}"
    elif [[ -n $group ]] && pgrep -g "$group" >/dev/null; then
      said="its test's process group $group is still there"
    fi
  fi
  # What a run left is not seen by the next.
  if [[ -n $group ]]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  if [[ -n $said ]]; then
    failed=1
    echo "FAIL $name: $said" >&2
    sed 's/^/  | /' "$work/err" >&2
  else
    echo "ok   $name: status $got${last:+, \"$last\"}"
  fi
done <<'EOF'
passes               | passes           | none       | 0   |                                                                        | cmake cmake ctest cpack
tests left out       | --no-test fails  | none       | 0   |                                                                        | cmake cmake cpack
a test fails         | fails            | none       | 1   | workflow.sh: fails: `ctest --preset fails` exited 8                    | cmake cmake ctest
ctest gets TERM      | waits            | ctest-TERM | 1   | workflow.sh: waits: `ctest --preset waits` was killed by SIGTERM       | cmake cmake ctest
ctest gets KILL      | waits            | ctest-KILL | 1   | workflow.sh: waits: `ctest --preset waits` was killed by SIGKILL       | cmake cmake ctest
TERM to the script   | waits            | TERM       | 143 |                                                                        | cmake cmake ctest
HUP to the script    | waits            | HUP        | 129 |                                                                        | cmake cmake ctest
INT to its group     | waits            | INT-group  | 130 |                                                                        | cmake cmake ctest
ctest says nothing   | passes           | fake-ctest | 1   | workflow.sh: passes: ctest exited 0 but did not print "100% tests passed, 0 tests failed" | cmake cmake ctest
EOF

cat >"$tree/background.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$tree/packaging/in-group.sh"
trap end_group EXIT
in_background waiting sh -c 'echo waiting begins; exec "\$0"' "$tree/wait.sh"
in_background quick sh -c 'echo quick says this; exit 3'
status=0
wait_background quick || status=\$?
echo "quick: status \$status"
case \$1 in
  fails)
    until [[ -e $work/go ]]; do sleep 0.1; done
    false
    ;;
  waits) wait_background waiting ;;
esac
EOF
chmod +x "$tree/background.sh"
# name | argument | how it is stopped (go: its next step fails) | status |
# what it prints, a line a /
while IFS='|' read -r name argument how status want; do
  read -r name <<<"$name"
  read -r argument how status <<<"$argument $how $status"
  want=$(sed 's/^ *//; s/ *$//' <<<"$want")
  rm -f "$work/go"
  setsid env --default-signal=INT "$tree/background.sh" "$argument" >"$work/out" 2>&1 </dev/null &
  pid=$!
  said='' group=''
  if ! waiting=$(wait_for "/bin/sh $tree/wait.sh"); then
    said="its background group never ran"
  else
    group=$(ps -o pgid= -p "$waiting" | tr -d ' ')
    # The signal comes once the script has waited for quick: sent before,
    # it would end quick too, and the row would test a race.
    for ((tenths = 0; tenths < 300; tenths++)); do
      ! grep -q '^quick: status' "$work/out" || break
      sleep 0.1
    done
    case $how in
      go) touch "$work/go" ;;
      TERM) kill -TERM "$pid" ;;
      INT-group) kill -INT -- "-$pid" ;;
    esac
  fi
  end_of_run "$how"
  printed=$(tr '\n' / <"$work/out")
  if [[ -z $said ]]; then
    if ((got != status)); then
      said="status $got, not $status"
    elif [[ $printed != "$want" ]]; then
      said="it printed $printed, not $want"
    elif [[ -n $group ]] && pgrep -g "$group" >/dev/null; then
      said="the background group $group is still there"
    fi
  fi
  if [[ -n $group ]]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  if [[ -n $said ]]; then
    failed=1
    echo "FAIL background, $name: $said" >&2
  else
    echo "ok   background, $name: status $got"
  fi
done <<'EOF'
the script fails     | fails | go        | 1   | quick says this/quick: status 3/=== what waiting printed before it was ended:/waiting begins/
TERM to the script   | waits | TERM      | 143 | quick says this/quick: status 3/=== what waiting printed before it was ended:/waiting begins/
INT to its group     | waits | INT-group | 130 | quick says this/quick: status 3/=== what waiting printed before it was ended:/waiting begins/
EOF

# Says how a case of what in-group.sh signals went: its name, then what
# failed, nothing where all held.
signalled() {
  if [[ -n $2 ]]; then
    failed=1
    echo "FAIL signals, $1: $2" >&2
  else
    echo "ok   signals, $1"
  fi
}

# A pid used again. The script waits on a FIFO, so that it starts nothing
# while the next pid is steered.
cat >"$tree/reuse.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$tree/packaging/in-group.sh"
in_background quick sh -c 'echo \$\$ >"\$0"' "\$1/job"
read -r _ <"\$1/go"
end_group 2>/dev/null
EOF
# Runs as pid 1 of the namespace; prints "JOB STRANGER", their pids.
cat >"$tree/reuse-namespace.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
mkfifo "\$1/go"
"$tree/reuse.sh" "\$1" &
script=\$!
for ((tenths = 0; tenths < 300; tenths++)); do
  [[ ! -s \$1/job ]] || break
  sleep 0.1
done
job=\$(cat "\$1/job")
# Until the job's command has ended: gone, or a zombie.
for ((tenths = 0; tenths < 100; tenths++)); do
  state=\$(sed 's/.*) //; s/ .*//' "/proc/\$job/stat" 2>/dev/null) || break
  [[ \$state != Z ]] || break
  sleep 0.1
done
echo \$((job - 1)) >/proc/sys/kernel/ns_last_pid
# shellcheck disable=SC2016 # the stranger's own
bash -c 'trap "echo TERM >>\"\$0\"" TERM; echo \$\$ >"\$1"; while :; do sleep 1 & wait \$!; done' "\$1/got" "\$1/stranger" &
stranger=\$!
until [[ -s \$1/stranger ]]; do sleep 0.05; done
echo go >"\$1/go"
wait "\$script" || true
sleep 0.3
echo "\$job \$stranger"
EOF
chmod +x "$tree/reuse.sh" "$tree/reuse-namespace.sh"
mkdir "$work/reuse"
said='' pids=''
if ! pids=$(timeout 120 unshare --user --map-root-user --pid --fork --mount-proc "$tree/reuse-namespace.sh" \
  "$work/reuse" 2>"$work/err"); then
  said="no run in a PID namespace of its own: $(tail -n 1 "$work/err")"
  pids=''
else
  read -r job stranger <<<"$pids"
  if [[ -s $work/reuse/got ]]; then
    said="the stranger, pid $stranger (the ended command's: $job), got $(tr '\n' ' ' <"$work/reuse/got")"
  fi
fi
signalled "a pid used again is not signalled${pids:+ (pid of the ended command $job, of the stranger $stranger)}" "$said"

# The processes of group $1 that are not zombies, once they have had 5 s to
# go: on a loaded machine what was KILLed may take a moment to be reaped.
still_in_group() {
  local tenths left
  for ((tenths = 0; tenths < 50; tenths++)); do
    left=$(ps -e -o pid=,pgid=,stat= | awk -v group="$1" '$2 == group && $3 !~ /^Z/ { printf "%s ", $1 }')
    [[ -n $left ]] || return 0
    sleep 0.1
  done
  echo "$left"
}

# A group that ignores TERM and keeps forking.
printf '#!/bin/sh\ntrap "" TERM\nwhile :; do sleep 1 & sleep 0.01; done\n' >"$tree/forks-group.sh"
cat >"$tree/forks.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$tree/packaging/in-group.sh"
in_background forks "$tree/forks-group.sh"
until [[ -e \$1/go ]]; do sleep 0.1; done
end_group 2>"\$1/said"
EOF
chmod +x "$tree/forks.sh" "$tree/forks-group.sh"
mkdir "$work/forks"
SEGUNDOS_GRACE=1 setsid "$tree/forks.sh" "$work/forks" >/dev/null 2>&1 </dev/null &
pid=$!
said='' group=''
if ! forker=$(wait_for "/bin/sh $tree/forks-group.sh"); then
  said="its group never ran"
  kill -KILL -- "-$pid" 2>/dev/null || true
else
  group=$(ps -o pgid= -p "$forker" | tr -d ' ')
  sleep 0.5
  touch "$work/forks/go"
  for ((tenths = 0; tenths < 150; tenths++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    said="end_group still running 15 s after it began"
    kill -KILL -- "-$pid" 2>/dev/null || true
    # The forker's group, which an end_group that failed leaves forking: KILL
    # until it is gone, as this row has just seen it there.
    for ((tenths = 0; tenths < 50; tenths++)); do
      pgrep -g "$group" >/dev/null || break
      kill -KILL -- "-$group" 2>/dev/null || true
      sleep 0.1
    done
  elif left=$(still_in_group "$group") && [[ -n $left ]]; then
    said="its group $group is still there: $left"
    kill -KILL -- "-$group" 2>/dev/null || true
  elif grep -qv '^=== what forks printed before it was ended:$' "$work/forks/said"; then
    said="end_group said: $(cat "$work/forks/said")"
  fi
fi
wait "$pid" || true
pid=
signalled "a group that ignores TERM and keeps forking is gone" "$said"

# A script's trap in the group of another.
cat >"$tree/outer.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$tree/packaging/in-group.sh"
trap end_group EXIT
in_group "$tree/inner.sh" "\$1"
EOF
cat >"$tree/inner.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$tree/packaging/in-group.sh"
cleaned=\$1/cleaned
trap 'end_group 2>/dev/null; sleep 0.5; echo done >"\$cleaned"' EXIT
in_group "$tree/deaf.sh"
EOF
printf '#!/bin/sh\ntrap "" TERM\nsleep 300\n' >"$tree/deaf.sh"
chmod +x "$tree/outer.sh" "$tree/inner.sh" "$tree/deaf.sh"
mkdir "$work/nested"
SEGUNDOS_GRACE=3 setsid "$tree/outer.sh" "$work/nested" >/dev/null 2>&1 </dev/null &
pid=$!
said='' group=''
if ! deaf=$(wait_for "/bin/sh $tree/deaf.sh"); then
  said="its inner group never ran"
else
  group=$(ps -o pgid= -p "$deaf" | tr -d ' ')
  kill -TERM "$pid"
  end_of_run TERM
  if [[ -z $said ]]; then
    if ((got != 143)); then
      said="status $got, not 143"
    elif [[ ! -e $work/nested/cleaned ]]; then
      said="the inner script's clean-up did not run to its end"
    elif pgrep -g "$group" >/dev/null; then
      said="the inner group $group is still there"
      kill -KILL -- "-$group" 2>/dev/null || true
    fi
  fi
fi
if [[ -n $pid ]]; then kill -KILL -- "-$pid" 2>/dev/null || true; wait "$pid" || true; pid=; fi
signalled "TERM to a script leaves the clean-up of one it runs done" "$said"
exit $failed

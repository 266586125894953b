#!/usr/bin/env bash
# wine-session-end.sh [BUILD]: a ctest stopped during the tests of a Windows
# build leaves nothing of its Wine session (tests/wine-session.sh): no
# process whose WINEPREFIX is the build's prefix (wineserver, Wine's
# services, the session's watcher), and no server folder of that prefix.
# Each row starts `ctest -j4` in a process group of its own, waits until the
# session is up, a test has started and the server folder is there, stops
# ctest, and then waits up to 60 s for all of it to go:
#   group  TERM to ctest's group, then KILL a minute later to what is left,
#          as packaging/in-group.sh does;
#   ctest  KILL to ctest alone; its tests, which go on, then ended as
#          in-group.sh ends the group of a command that failed;
# and, first, one where ctest runs a test to its end (wine-stop runs);
# each in both places Wine keeps its server folder: /run/user/UID/wine, and
# TMPDIR/wine-XXXXXX where /run/user/UID is missing (Debian's Wine), each
# given to ctest by a folder of this check's own mounted on /run/user in a
# mount namespace of its own, so that the machine's /run/user is untouched
# (where the machine has none, Wine cannot use it, and the rows of TMPDIR
# alone are run).
# BUILD is a configured Windows build folder (its tests run under Wine, in
# tests/wine-session.sh's session), built; without it a small one (the MinGW-w64
# toolchain, static) is made in a temporary folder and removed at the end.
# Needs no root: an ordinary user makes each mount namespace in a user
# namespace of its own where it is root (mount(8) binds there for root
# alone), then runs ctest in one nested in it where its uid and gid are
# again its own. Needs wine64, MinGW-w64, ctest and Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "wine-session-end.sh: $*" >&2; exit 1; }
(($# <= 1)) || { echo "usage: .ci/wine-session-end.sh [BUILD]" >&2; exit 2; }
# A mount namespace of its own, for a command that follows; as_caller,
# there, gives a command the caller's ids.
own_mounts=(unshare --mount --propagation private --)
as_caller=()
if ((EUID != 0)); then
  own_mounts=(unshare --user --map-root-user --mount --propagation private --)
  as_caller=(unshare --user "--map-user=$EUID" "--map-group=$(id -g)" --)
fi
# Without /run/user, Wine has no such place on this machine: only TMPDIR's.
places=(tmp)
[[ ! -d /run/user ]] || places=(run-user tmp)

work=$(mktemp -d)
group=
prefix=
runtime=
# Whatever ends the check: ctest's group ended, the session too, the folders
# removed.
cleanup() {
  local status=$?
  end_ctest
  # The session of a row that failed, ended where that row's Wine looks.
  if [[ -n $runtime && -d $prefix ]]; then
    "${own_mounts[@]}" sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh \
      "$runtime" "${as_caller[@]}" env TMPDIR="$runtime.tmp" WINEPREFIX="$prefix" timeout 30 /usr/lib/wine/wineserver -k \
      >/dev/null 2>&1 || true
  fi
  # The mounts of the rows are gone with their namespaces; a folder still
  # busy would say so here.
  rm -rf "$work" || status=1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Ends what is left of ctest's group: TERM, KILL to what is left a minute
# later. The group's id is that of the ctest this check started, and cannot
# be given to another while a process of the group is left.
end_ctest() {
  local tenths
  [[ -n $group ]] || return 0
  kill -TERM -- "-$group" 2>/dev/null || true
  for ((tenths = 0; tenths < 600; tenths++)); do
    kill -0 -- "-$group" 2>/dev/null || { group=; return 0; }
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
  while kill -0 -- "-$group" 2>/dev/null; do sleep 0.1; done
  group=
}

if (($# == 1)); then
  build=$(realpath -e "$1") || fail "$1: no such build folder"
  [[ -f $build/CMakeCache.txt ]] || fail "$build: no CMakeCache.txt, not a configured build folder"
  grep -q 'wine-session\.sh' "$build/tests/CTestTestfile.cmake" 2>/dev/null ||
    fail "$build: not a Windows build whose tests run under Wine (no wine-start in its tests/CTestTestfile.cmake)"
else
  build=$work/build
  echo "### a Windows build, in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSEGUNDOS_STATIC=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the Windows build does not configure"; }
  cmake --build "$build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the Windows build does not build"; }
fi
prefix=$(grep -o 'WINEPREFIX=[^";]*' "$build/tests/CTestTestfile.cmake" | head -n 1 | cut -d= -f2-) || true
[[ -n $prefix ]] || fail "$build/tests/CTestTestfile.cmake: no test with a WINEPREFIX"

# The processes whose environment has WINEPREFIX=$prefix: "PID COMMAND".
of_prefix() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if grep -qzxF "WINEPREFIX=$prefix" "$environ" 2>/dev/null; then
      echo "$pid $(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline | cut -c 1-100)"
    fi
  done
}

# Waits up to $1 seconds for command $2... to succeed.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
nothing_of_prefix() { [[ -z $(of_prefix) ]]; }
is_gone() { [[ ! -e $1 ]]; }
wineserver_up() {
  wineserver=$(of_prefix | awk '$2 ~ /wineserver/ { print $1; exit }')
  [[ -n $wineserver ]] && readlink "/proc/$wineserver/cwd" >/dev/null
}
session_up() {
  [[ -e $server_folder/socket ]] && grep -q 'wine-start .*Passed' "$log" && grep -q 'Start .*\.test_' "$log"
}

# Fails where anything of the session of row $1, whose TMPDIR was $2, is
# left a minute after ctest was stopped: a process of the prefix, or a server
# folder of it (server-DEV-INODE) in /run/user/UID/wine (the row's), in a
# wine-XXXXXX folder of TMPDIR, or in one of /tmp, where a test that runs
# the program with no TMPDIR has Wine look.
nothing_left() {
  local server left
  if ! within 60 nothing_of_prefix; then
    left=$(of_prefix)
    fail "$1: 60 s after ctest was stopped, Wine of $prefix is still there:"$'\n'"$left"
  fi
  server=server-$(stat -c %D "$prefix")-$(printf %x "$(stat -c %i "$prefix")")
  left=$( (find "$runtime/$EUID/wine" /tmp/wine-* -maxdepth 1 -name "$server" 2>/dev/null || true) |
    cat - <(find "$2" -maxdepth 1 -name 'wine-*') | tr '\n' ' ')
  [[ -z $left ]] || fail "$1: Wine's folders are still there: $left"
}

# Row passed: ctest runs the one test of an empty environment to its end.
passed() {
  local place=$1 tmp
  runtime=$work/passed-$place
  mkdir -m 700 "$runtime" "$runtime.tmp"
  tmp=$runtime.tmp
  [[ $place == tmp ]] || mkdir -m 700 "$runtime/$EUID"
  within 60 nothing_of_prefix || fail "before passed/$place: Wine of $prefix still there: $(of_prefix)"
  log=$work/passed-$place.log
  setsid -- "${own_mounts[@]}" \
    sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh "$runtime" \
    "${as_caller[@]}" env TMPDIR="$tmp" ctest --test-dir "$build" -R '^Surroundings\.test_empty_environment$' </dev/null >"$log" 2>&1 &
  group=$!
  wait "$group" || fail "passed/$place: ctest failed: $(cat "$log")"
  end_ctest
  grep -q '^100% tests passed, 0 tests failed out of 3$' "$log" || fail "passed/$place: not 3 tests passed: $(cat "$log")"
  nothing_left "passed/$place" "$tmp"
  echo "passed/$place: wine-start, the test of an empty environment and wine-stop passed, nothing of the session left"
  runtime=
}

# Row $1 (group or ctest), Wine's server folder in place $2 (run-user or tmp).
row() {
  local how=$1 place=$2 tmp
  runtime=$work/$how-$place
  mkdir -m 700 "$runtime" "$runtime.tmp"
  tmp=$runtime.tmp
  [[ $place == tmp ]] || mkdir -m 700 "$runtime/$EUID"
  within 60 nothing_of_prefix || fail "before $how/$place: Wine of $prefix still there: $(of_prefix)"
  log=$work/$how-$place.log
  setsid -- "${own_mounts[@]}" \
    sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh "$runtime" \
    "${as_caller[@]}" env TMPDIR="$tmp" ctest --test-dir "$build" -j4 </dev/null >"$log" 2>&1 &
  group=$!
  # The server folder of this session: the wineserver's working folder, as
  # this check sees it.
  within 300 wineserver_up || fail "$how/$place: no wineserver of $prefix in 300 s: $(cat "$log")"
  server_folder=$(readlink "/proc/$wineserver/cwd")
  [[ $place == tmp ]] || server_folder=$runtime/${server_folder#/run/user/}
  [[ $server_folder == "$runtime"/$EUID/wine/server-* || $server_folder == "$tmp"/wine-*/server-* ]] ||
    fail "$how/$place: the wineserver of $prefix works in $server_folder, not in $place"
  within 300 session_up || fail "$how/$place: no session up in 300 s (no $server_folder/socket, or no test started): $(cat "$log")"
  sleep 1
  echo "$how/$place: up, in $server_folder; of $prefix:"
  of_prefix | sed 's/^/  /'
  if [[ $how == group ]]; then
    end_ctest
  else
    kill -KILL "$group"
    # ctest's parent is this script: KILLed, it is gone once reaped.
    wait "$group" 2>/dev/null || true
    end_ctest
  fi
  nothing_left "$how/$place" "$tmp"
  [[ ! -e $server_folder ]] || fail "$how/$place: $server_folder is still there: $(ls -la "$server_folder")"
  echo "$how/$place: nothing of the session left (no process of $prefix, no $server_folder)"
  runtime=
}

[[ -d /run/user ]] || echo "wine-session-end.sh: this machine has no /run/user, where Wine would keep its server folder: the rows of TMPDIR alone"
for place in "${places[@]}"; do
  passed "$place"
  for how in group ctest; do
    row "$how" "$place"
  done
done
echo "wine-session-end.sh: a ctest stopped in the Windows tests leaves no Wine process or folder, in $SECONDS s"

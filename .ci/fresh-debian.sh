#!/usr/bin/env bash
# fresh-debian.sh: the docs' own commands, read from README.md and HACKING.md
# by section title, run as a newcomer would on minimal Debian systems made
# with mmdebstrap (minbase), as a user who may use sudo
# (.ci/fresh/run-section.sh):
#   bookworm  Debian 12: README's "Run it" alone: the plain build works with
#             no Python and links dynamically. Then, with no static C++
#             library, a configure with SEGUNDOS_STATIC=ON must fail and name
#             the package that has it.
#   bullseye  Debian 11: "Run it", then HACKING's "Test it with CMake before
#             3.25": the oldest CMake at hand.
#   trixie    Debian 13: README's "Test it" with SEGUNDOS_STRICT=1: the
#             newest compiler, warnings as errors, and no test skipped that
#             the target does not declare.
# With --packages DIR (the release packages, their version read from their
# names), first, before any compiler is there:
#   bookworm  the amd64 .deb installed with apt-get, run, its manual pages
#             found in English and Portuguese, then purged, leaving none of
#             its files.
#   bullseye  the x86_64 tarball unpacked and its program run.
# and a system for each other CPU of packaging/cpus, Debian 12 or, where 12
# has no such architecture, 13, whose packages dpkg and apt install from
# inside it, where its .deb gets the same check as the amd64 one and the
# tarball of its program is unpacked and run; under qemu both are run again as
# each CPU model the table gives (QEMU_CPU, set on the program alone: the
# system's own programs may need a newer CPU). Each is named SUITE-ARCH, as
# bookworm-armhf. Where the table names a qemu, the system runs under
# qemu-user-static through the kernel's binfmt_misc, whose state is put back
# as it was at the end, whatever happens; elsewhere (i386) under the kernel
# itself.
# Each program run must print exactly the bytes of tests/output-123456, write
# nothing to standard error and exit 0.
# The systems are made and run side by side; SUITES="trixie bullseye" runs
# only those (with --packages, a system of another CPU too). Each one's log is
# printed with its times.
# Nothing in a system sees or reaches this machine's processes: mmdebstrap
# and every command run in a system run in a PID namespace of their own, with
# its own /proc, and in a mount namespace of their own that has every mount
# they make. The newcomer's uid and gid are one no account of the machine has
# (.ci/free-uid.sh). On INT, TERM, HUP or any failure, the processes it
# started are ended, then binfmt_misc is put back and the work folder
# (/var/tmp/segundos-fresh.*, 0700) removed. What a run ended by KILL left,
# its work folder, the processes in it and binfmt_misc changed, the next run
# finds and removes or puts back (sweep_work, binfmt_put_back_left).
# Needs root, mmdebstrap, unshare, qemu-user-static and binfmt-support, and
# the network to the machine's Debian mirror, which is read from its apt
# sources (or MIRROR).
# The steps run inside the systems are the scripts in .ci/fresh/.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
expected=$here/tests/output-123456

# in_namespaces [UNSHARE-OPTION...] COMMAND [ARG...]: runs COMMAND as process 1
# of a PID namespace of its own, in a mount namespace of its own where that
# namespace's /proc is mounted (at /proc, or where --mount-proc=DIR says), so
# that nothing it starts sees or reaches this machine's processes. When
# unshare is ended, the kernel ends all of it.
in_namespaces() {
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc "$@"
}

# in_root ROOT [NAME=VALUE...] COMMAND [ARG...]: runs COMMAND in the system at
# ROOT as a root login would, with /proc, its processes and a pty file system
# of its own, all gone when it ends.
in_root() {
  in_namespaces --mount-proc="$1/proc" "$here/.ci/fresh/enter.sh" "$@"
}

# Fails, saying so, unless the file $2 has a line matching $1.
has() {
  grep -q -- "$1" "$2" || { echo "### no line matching \"$1\" in the output"; return 1; }
}

# Prints the seconds since $1 after the words $2.
took() {
  echo "### $2: $((SECONDS - $1)) s"
}

# mmdebstrap ARG..., a minimal system (minbase), its output in the file $1.
# Ten systems fetch from the mirror at once, and now and then a package does
# not come: apt tries each download again, and a system whose download still
# fails is made again from nothing, twice at most; any other failure is final.
fetch_root() {
  local log=$1 attempt root=${*: -2:1}
  shift
  for attempt in 1 2 3; do
    if in_namespaces sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh "$work/run-user" \
      mmdebstrap --mode=root --variant=minbase --aptopt='Acquire::Retries "3"' "$@" >"$log" 2>&1; then
      return 0
    fi
    if ((attempt == 3)) || ! grep -qE "^E: (Failed to fetch|Some index files failed to download)" "$log"; then
      cat "$log"
      return 1
    fi
    echo "### mmdebstrap, attempt $attempt: $(grep -m 1 '^E:' "$log"); again"
    rm -rf --one-file-system "$root"
    sleep 10
  done
}

# Makes a minimal system of suite $1 and architecture $2 at $3, with the
# steps of .ci/fresh/ and .ci/check-program.sh in /fresh, the bytes the
# program must print in /tests/output-123456, and 123456 typed in /input for
# the docs' commands. A system of another architecture gets man-db, which
# its .deb's check needs, as it is made, and keeps no package lists
# (mmdebstrap removes them): apt, emulated in it, then installs a local .deb
# at once, where with lists every apt run would first read them, emulated.
make_root() {
  local suite=$1 arch=$2 root=$3 start=$SECONDS log=$3.mmdebstrap.log
  if [[ $arch == "$host_arch" ]]; then
    fetch_root "$log" "$suite" "$root" "$mirror"
    took "$start" "mmdebstrap"
  else
    local qemu=${qemu_of[$arch]:-} hook=()
    if [[ -n $qemu && -n ${copied_emulator[$qemu]:-} ]]; then
      echo "### the binfmt_misc entry has no F flag: ${copied_emulator[$qemu]} copied in"
      hook=(--setup-hook "mkdir -p \"\$1$(dirname "${copied_emulator[$qemu]}")\" &&
        cp \"$(readlink -f "${copied_emulator[$qemu]}")\" \"\$1${copied_emulator[$qemu]}\"")
    fi
    fetch_root "$log" --arch="$arch" --include=man-db "${hook[@]}" "$suite" "$root" "$mirror"
    took "$start" "mmdebstrap --arch=$arch"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # sudo looks up the host name, which the system shares with this machine.
  echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
  # Answers yes as a person at apt's prompt would, installs nothing the docs
  # do not name, and tries a download that fails again.
  printf 'APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\nAcquire::Retries "3";\n' \
    >"$root/etc/apt/apt.conf.d/90newcomer"
  cp -r "$here/.ci/fresh" "$root/fresh"
  cp "$here/.ci/check-program.sh" "$root/fresh/"
  mkdir "$root/tests"
  cp "$expected" "$root/tests/"
  printf '123456\n' >"$root/input"
  if [[ $arch == "$host_arch" ]]; then
    start=$SECONDS
    in_root "$root" apt-get update -q
    took "$start" "apt-get update"
  fi
  in_root "$root" /fresh/own-proc.sh
}

# Copies this source tree into /src of the system at $1.
copy_source() {
  mkdir "$1/src"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$1/src"
}

# Runs the commands of the section of file $2 titled $3 in the system at $1,
# with 123456 typed, in the environment NAME=VALUE... that follows.
run_section() {
  local root=$1 file=$2 title=$3 commands
  shift 3
  commands=$("$here/.ci/section.sh" "$file" "$title") ||
    { echo "### $file has no one section titled \"$title\""; return 1; }
  [[ -n $commands ]] || { echo "### $file has no commands under \"$title\""; return 1; }
  printf '%s\n' "$commands" >"$root/section.sh"
  echo "### $file, \"$title\":"
  echo "$commands"
  in_root "$root" NEWCOMER_UID="$newcomer_uid" "$@" /fresh/run-section.sh /section.sh | tee "$root/output"
}

# The output of the last section run ends with the bytes of
# tests/output-123456.
ends_with_the_program_output() {
  if ! cmp <(tail -c "$(stat -c %s "$expected")" "$1/output") "$expected"; then
    echo "### the output does not end with the bytes of tests/output-123456"
    return 1
  fi
  echo
  echo "### the output ends with the bytes of tests/output-123456"
}

# Copies the package $2 from $packages into /packages of the system at $1.
copy_package() {
  [[ -f $packages/$2 ]] || { echo "### no package $2 in $packages"; return 1; }
  mkdir -p "$1/packages"
  cp "$packages/$2" "$1/packages/"
}

# Installs the .deb of architecture $2, runs it (again as each qemu CPU model
# $3...), finds its manual pages, purges it.
check_deb() {
  local root=$1 deb=segundos_${version}_$2.deb start=$SECONDS
  copy_package "$root" "$deb"
  echo "### apt-get install ./$deb"
  in_root "$root" /fresh/check-deb.sh "$deb" "${@:3}"
  took "$start" "the .deb"
}

# Unpacks the tarball for the machine $2 and runs the program from it (again
# as each qemu CPU model $3...).
check_tarball() {
  local root=$1 tarball=segundos-${version}-linux-$2.tar.gz start=$SECONDS
  copy_package "$root" "$tarball"
  echo "### tar -xzf $tarball"
  in_root "$root" /fresh/check-tarball.sh "$tarball" "${@:3}"
  took "$start" "the tarball"
}

# README's "Run it" in the system at $1: the plain build, then its program.
check_run_it() {
  local start=$SECONDS
  copy_source "$1"
  run_section "$1" README.md "Run it"
  ends_with_the_program_output "$1"
  in_root "$1" /fresh/check-program.sh /src/build/segundos
  took "$start" "Run it"
}

# The section of file $2 titled $3 runs the whole suite in the system at $1,
# in the environment that follows, and it passes.
check_tests() {
  local root=$1 title=$3 start=$SECONDS
  run_section "$@"
  has "100% tests passed" "$root/output"
  took "$start" "$title"
}

check_bookworm() {
  local root=$1 start
  [[ -z $packages ]] || check_deb "$root" amd64
  check_run_it "$root"
  has "segundos: tests left out" "$root/output"
  in_root "$root" /fresh/absent.sh python3

  echo "### linked dynamically; without a static C++ library, SEGUNDOS_STATIC=ON fails:"
  start=$SECONDS
  in_root "$root" /fresh/static-missing.sh | tee "$root/output"
  has "NEEDED.*libstdc++" "$root/output"
  has "libstdc++-12-dev" "$root/output"
  took "$start" "the link checks"
}

check_bullseye() {
  local root=$1
  [[ -z $packages ]] || check_tarball "$root" x86_64
  check_run_it "$root"
  check_tests "$root" HACKING.md "Test it with CMake before 3.25"
}

check_trixie() {
  local root=$1
  copy_source "$root"
  check_tests "$root" README.md "Test it" SEGUNDOS_STRICT=1
  has "^### with SEGUNDOS_STRICT=1$" "$root/output"
}

# A system of another architecture $2: it runs its own binaries, as the
# machine uname -m names, then its .deb and the tarball of its program, also
# as each CPU model of the table.
check_foreign() {
  local root=$1 arch=$2 dpkg_arch machine oldest status=0 models
  dpkg_arch=$(in_root "$root" dpkg --print-architecture)
  machine=$(in_root "$root" uname -m)
  echo "### dpkg --print-architecture: $dpkg_arch; uname -m: $machine"
  [[ $dpkg_arch == "$arch" ]] || { echo "### this is not an $arch system"; return 1; }
  if [[ -z ${qemu_of[$arch]} ]]; then
    [[ $machine == "$host_machine" ]] ||
      { echo "### uname -m should say $host_machine, this machine's"; return 1; }
    echo "### run by the kernel itself: uname -m says $machine, no emulator"
  else
    echo "### run by qemu-${qemu_of[$arch]} through binfmt_misc"
    oldest=${models_of[$arch]%%,*}
    machine=$(in_root "$root" QEMU_CPU="$oldest" uname -m 2>&1) || status=$?
    if ((status == 0)); then
      [[ $machine == "${uname_of[$arch]}" ]] ||
        { echo "### as $oldest, uname -m should say ${uname_of[$arch]}, not $machine"; return 1; }
      echo "### as $oldest, uname -m says $machine"
    else
      echo "### the system's own uname cannot run as $oldest (status $status): $machine"
    fi
  fi
  IFS=, read -ra models <<<"${models_of[$arch]}"
  check_deb "$root" "$arch" "${models[@]}"
  check_tarball "$root" "${tarball_of[$arch]}" "${models[@]}"
}

# What packaging/cpus says of each architecture but amd64, which has its
# systems above: the tarball of its program, what uname -m prints on its
# oldest CPU, qemu's name for its CPU where qemu runs it, and the CPU models
# qemu runs the program as. Each has a system of its own, of the oldest Debian
# release that has the architecture.
declare -A tarball_of=() uname_of=() qemu_of=() models_of=()
declare -A suite_of=([bookworm]=bookworm [bullseye]=bullseye [trixie]=trixie)
declare -A arch_of=([bookworm]=amd64 [bullseye]=amd64 [trixie]=amd64)
# Debian 12 has no riscv64.
declare -A first_release=([riscv64]=trixie)
foreign=()
declare -A tarball_of_triplet=()
while read -r arch triplet tarball uname qemu cpus; do
  [[ $tarball == - ]] || tarball_of_triplet[$triplet]=$tarball
  tarball_of[$arch]=${tarball_of_triplet[$triplet]}
  uname_of[$arch]=$uname
  qemu_of[$arch]=${qemu/#-/}
  models_of[$arch]=${cpus/#-/}
  [[ $arch != amd64 ]] || continue
  suite=${first_release[$arch]:-bookworm}
  suite_of[$suite-$arch]=$suite
  arch_of[$suite-$arch]=$arch
  foreign+=("$suite-$arch")
done < <(packaging/cpus.sh debian triplet tarball uname qemu cpus)

# binfmt_misc is the kernel's: the state of each entry, enabled, disabled or
# absent, is read first and put back at the end.
binfmt=/proc/sys/fs/binfmt_misc
declare -A binfmt_before=()

# The state of binfmt_misc: whether it is mounted, its status, and each entry
# in update-binfmts' database or in the kernel, enabled, disabled or absent.
# Where it is not mounted it is mounted for the reading, then unmounted.
binfmt_state() {
  local mounted=mounted name
  if ! mountpoint -q "$binfmt"; then
    mounted=unmounted
    mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  echo "binfmt_misc $mounted $(cat "$binfmt/status")"
  for name in $( (ls /var/lib/binfmts && ls "$binfmt") | grep -vx 'register\|status' | sort -u); do
    if [[ -e $binfmt/$name ]]; then
      echo "$name $(sed -n 1p "$binfmt/$name")"
    else
      echo "$name absent"
    fi
  done
  [[ $mounted == mounted ]] || umount "$binfmt"
}

# After the words $1, one line on the state $2: for each entry qemu-$3...,
# the kernel's word and update-binfmts', then how many entries are there.
binfmt_summary() {
  local qemu line="$1 ${2%%$'\n'*};"
  for qemu in "${@:3}"; do
    line+=" qemu-$qemu $(awk -v n="qemu-$qemu" '$1 == n { print $2 }' <<<"$2"),"
    line+=" update-binfmts says $(update-binfmts --display "qemu-$qemu" | sed -n '1s/.*(\(.*\)):$/\1/p');"
  done
  echo "$line entries there: $(sed 1d <<<"$2" | grep -vc ' absent$')"
}

# Turns on the entries qemu-$@, and notes those without the F flag, whose
# emulator must be copied into each system.
binfmt_enable() {
  local qemu name flags interpreter
  mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
  [[ $(cat "$binfmt/status") == enabled ]] || echo 1 >"$binfmt/status"
  for qemu; do
    name=qemu-$qemu
    case ${binfmt_before[$name]:-absent} in
      absent) update-binfmts --enable "$name" ;;
      disabled) echo 1 >"$binfmt/$name" ;;
    esac
    flags=$(sed -n 's/^flags: //p' "$binfmt/$name")
    interpreter=$(sed -n 's/^interpreter //p' "$binfmt/$name")
    [[ -x $interpreter ]] || { echo "fresh-debian.sh: $name: no emulator $interpreter" >&2; return 1; }
    echo "$name: flags $flags; Debian's entry has fix_binary $(sed -n 10p "/var/lib/binfmts/$name" 2>/dev/null)"
    if [[ $flags == *F* ]]; then
      echo "$name: the kernel holds $interpreter open: nothing is copied into the systems"
    else
      copied_emulator[$qemu]=$interpreter
    fi
  done
}

# Puts the entries qemu-$@ and the status of binfmt_misc back as
# binfmt_before says, unmounts it if it was not mounted before, and fails
# unless its whole state is the same as before.
binfmt_restore() {
  local qemu name after
  if [[ -e $binfmt/status ]]; then
    for qemu; do
      name=qemu-$qemu
      case ${binfmt_before[$name]:-absent} in
        absent) [[ ! -e $binfmt/$name ]] || echo -1 >"$binfmt/$name" ;;
        disabled) [[ ! -e $binfmt/$name ]] || echo 0 >"$binfmt/$name" ;;
        enabled) [[ ! -e $binfmt/$name ]] || echo 1 >"$binfmt/$name" ;;
      esac
    done
    [[ ${binfmt_before[binfmt_misc]} == *" enabled" ]] || echo 0 >"$binfmt/status"
    [[ ${binfmt_before[binfmt_misc]} != unmounted* ]] || umount "$binfmt"
  fi
  after=$(binfmt_state)
  if [[ $after == "$binfmt_recorded" ]]; then
    binfmt_summary "binfmt_misc after, as before:" "$after" "$@"
  else
    echo "fresh-debian.sh: binfmt_misc is not as it was:" >&2
    diff <(echo "$binfmt_recorded") <(echo "$after") >&2 || true
    return 1
  fi
}

# The lock of the runs that change binfmt_misc, one at a time so that each
# puts back what it found: this folder, root's alone, held with flock. While
# a run has binfmt_misc changed, binfmt-before and binfmt-used in it say how
# to put it back, for the next run if this one is ended by KILL.
lockdir=/run/segundos-fresh-debian
lock=

# Takes the lock, making its folder if it is not there; with "wait", waits for
# the run that holds it, else fails at once (status 1). Fails at once (status
# 2) where the folder is not a folder of root's alone, mode 0700.
take_lock() {
  local kind
  while :; do
    mkdir -m 0700 "$lockdir" 2>/dev/null || true
    [[ ! -L $lockdir ]] && exec {lock}<"$lockdir" &&
      kind=$(stat -L -c '%F %u %a' "/dev/fd/$lock") && [[ $kind == "directory 0 700" ]] || {
      echo "fresh-debian.sh: $lockdir is not a folder of root's alone, mode 0700: left alone" >&2
      ls -ld "$lockdir" >&2 || true
      [[ -z $lock ]] || exec {lock}<&-
      lock=
      return 2
    }
    if ! flock -n "$lock"; then
      if [[ $1 != wait ]]; then
        exec {lock}<&-
        lock=
        return 1
      fi
      echo "fresh-debian.sh: waiting for the run $(cat "$lockdir/pid" 2>/dev/null) to put binfmt_misc back"
      until flock -w 10 "$lock"; do :; done
    fi
    # The run before may have removed the folder while this one waited.
    [[ $(stat -c %d:%i "$lockdir" 2>/dev/null) != "$(stat -L -c %d:%i "/dev/fd/$lock")" ]] || return 0
    exec {lock}<&-
    lock=
  done
}

# Removes the lock's folder, unless it still says how to put binfmt_misc back.
release_lock() {
  [[ -n $lock ]] || return 0
  rm -f "$lockdir/pid"
  if [[ -e $lockdir/binfmt-before ]]; then
    echo "fresh-debian.sh: binfmt_misc is not put back: $lockdir stays, for the next run to try" >&2
  else
    rmdir "$lockdir"
  fi
  exec {lock}<&-
  lock=
}

# Reads the state of binfmt_misc $1 as the one found before.
binfmt_record() {
  local name state
  binfmt_recorded=$1
  binfmt_before=()
  while read -r name state; do
    [[ -z $name ]] || binfmt_before[$name]=$state
  done <<<"$binfmt_recorded"
}

# With the lock held: where a run ended by KILL left binfmt_misc changed, puts
# it back as that run found it.
binfmt_put_back_left() {
  local used
  [[ -e $lockdir/binfmt-before ]] || return 0
  echo "fresh-debian.sh: the run $(cat "$lockdir/pid" 2>/dev/null) was ended with binfmt_misc changed: putting it back as that run found it"
  binfmt_record "$(cat "$lockdir/binfmt-before")"
  read -ra used <"$lockdir/binfmt-used"
  binfmt_restore "${used[@]}"
  rm "$lockdir/binfmt-before" "$lockdir/binfmt-used"
  binfmt_record ""
}

# The start time of process $1 (clock ticks after boot), nothing where there
# is no such process: with its pid, it names a process.
start_of() {
  sed -n 's/.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 20
}

# The processes (but this one) whose root, working folder or an open file is in
# the folder $1: those of the run that made it, in its systems or not.
processes_in() {
  find /proc/[0-9]*/root /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 \
    \( -lname "$1" -o -lname "$1/*" \) -print 2>/dev/null | cut -d / -f 3 | sort -un | grep -vx "$$" || true
}

# Waits for the process groups $@, ended by KILL, to be gone: a process on its
# way out may no longer show what it had open.
groups_gone() {
  local round
  for round in {1..40}; do
    { sed 's/^\([0-9]*\) .*) /\1 /' /proc/[0-9]*/stat 2>/dev/null || true; } |
      awk -v want=" $* " 'index(want, " " $4 " ") { found = 1 } END { exit !found }' || return 0
    sleep 0.25
  done
  echo "fresh-debian.sh: the process groups $* are not gone" >&2
  return 1
}

# Kills the processes in the folder $1 and waits for them to be gone (the
# kernel ends a PID namespace's processes with its process 1).
end_processes_in() {
  local round pids
  for round in {1..40}; do
    pids=$(processes_in "$1")
    [[ -n $pids ]] || return 0
    ((round > 1)) || echo "fresh-debian.sh: ending the processes in $1:" $pids
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.25
  done
  echo "fresh-debian.sh: processes still in $1:" $pids >&2
  return 1
}

# Unmounts what this machine has mounted in the folder $1, the deepest first.
unmount_in() {
  local point status=0
  for point in $(awk -v dir="$1/" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo | tac); do
    echo "fresh-debian.sh: unmounting $point"
    umount "$point" || { echo "fresh-debian.sh: $point stays mounted" >&2; status=1; }
  done
  return "$status"
}

# Ends the processes in the work folder $1, unmounts what is in it and
# removes it; where that fails it is left in place, and named.
remove_work() {
  if end_processes_in "$1" && unmount_in "$1" && rm -rf --one-file-system "$1"; then
    return 0
  fi
  echo "fresh-debian.sh: $1 is left in place" >&2
  return 1
}

# What runs ended by KILL, which no trap sees, left: their work folders, the
# processes still in them and their mounts. The folder of a run that goes on
# is left alone; anything that is not a folder of root's is named, not touched.
sweep_work() {
  local dir run_pid run_start
  for dir in /var/tmp/segundos-fresh.*; do
    [[ -e $dir || -L $dir ]] || continue
    if [[ -L $dir || ! -d $dir || $(stat -c %u "$dir") != 0 ]]; then
      echo "fresh-debian.sh: $dir is not a work folder of root's: left alone" >&2
      continue
    fi
    run_pid='' run_start=''
    read -r run_pid run_start <"$dir/run" 2>/dev/null || true
    # Without the pid of its run (one that has just begun, or of an older
    # version of this script), a folder is removed only if nothing runs in it.
    if [[ -z $run_pid ]] && { (($(date +%s) - $(stat -c %Y "$dir") < 60)) || [[ -n $(processes_in "$dir") ]]; }; then
      echo "fresh-debian.sh: $dir, of a run that has just begun or goes on: left alone"
      continue
    fi
    if [[ -n $run_pid && $(start_of "$run_pid") == "$run_start" ]]; then
      echo "fresh-debian.sh: $dir is the run $run_pid's, which goes on: left alone"
      continue
    fi
    echo "fresh-debian.sh: $dir was left by a run that was ended${run_pid:+ (process $run_pid)}: removing it"
    remove_work "$dir" || true
  done
}

packages=
version=
if [[ ${1:-} == --packages ]]; then
  packages=$(realpath "$2")
fi
host_arch=$(dpkg --print-architecture)
host_machine=$(uname -m)
[[ $host_arch == amd64 ]] || { echo "fresh-debian.sh: runs on amd64 only, not $host_arch" >&2; exit 2; }
[[ -f $expected ]] || { echo "fresh-debian.sh: no $expected" >&2; exit 2; }
default_suites="bookworm bullseye trixie"
[[ -z $packages ]] || default_suites+=" ${foreign[*]}"
read -ra suites <<<"${SUITES:-$default_suites}"
binfmt_used=()
for suite in "${suites[@]}"; do
  [[ -n ${suite_of[$suite]:-} ]] ||
    { echo "fresh-debian.sh: no system $suite; there are bookworm bullseye trixie ${foreign[*]}" >&2; exit 2; }
  arch=${arch_of[$suite]}
  if [[ $arch != "$host_arch" && -z $packages ]]; then
    echo "fresh-debian.sh: $suite checks packages: give --packages DIR" >&2
    exit 2
  fi
  qemu=${qemu_of[$arch]:-}
  [[ -z $qemu || " ${binfmt_used[*]} " == *" $qemu "* ]] || binfmt_used+=("$qemu")
done

# The version, from the name of the one amd64 .deb; every package needed must
# be there.
if [[ -n $packages ]]; then
  shopt -s nullglob
  debs=("$packages"/segundos_*_amd64.deb)
  shopt -u nullglob
  ((${#debs[@]} == 1)) ||
    { echo "fresh-debian.sh: not one segundos_*_amd64.deb in $packages: ${debs[*]}" >&2; exit 2; }
  version=${debs[0]##*/segundos_}
  version=${version%_amd64.deb}
  missing=()
  for suite in "${suites[@]}"; do
    arch=${arch_of[$suite]}
    case $suite in
      bullseye) names=("segundos-$version-linux-x86_64.tar.gz") ;;
      bookworm) names=("segundos_${version}_amd64.deb") ;;
      trixie) names=() ;;
      *) names=("segundos_${version}_$arch.deb" "segundos-$version-linux-${tarball_of[$arch]}.tar.gz") ;;
    esac
    for name in "${names[@]}"; do
      [[ -f $packages/$name ]] || missing+=("$name")
    done
  done
  ((${#missing[@]} == 0)) ||
    { echo "fresh-debian.sh: not in $packages: ${missing[*]}" >&2; exit 2; }
  echo "fresh-debian.sh: the packages of version $version in $packages"
fi

mirror=${MIRROR:-$(.ci/mirror.sh)}
[[ -n $mirror ]] || { echo "fresh-debian.sh: no Debian mirror in the apt sources" >&2; exit 2; }
newcomer_uid=$(.ci/free-uid.sh 60100)
declare -A pid=() copied_emulator=()
binfmt_recorded=
work=

# Ends the processes the run started (each system's process group, then any
# process left in the work folder), puts binfmt_misc back, unmounts and
# removes the work folder, and removes the lock.
finish() {
  local status=$? suite
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  if ((${#pid[@]})); then
    echo "fresh-debian.sh: stopped; ending the systems ${!pid[*]}" >&2
    # Not bash's word on each job it kills: they are waited for below.
    disown -a
    for suite in "${!pid[@]}"; do
      kill -KILL -- "-${pid[$suite]}" 2>/dev/null
    done
    groups_gone "${pid[@]}" || status=1
  fi
  [[ -z $work ]] || end_processes_in "$work" || status=1
  if [[ -n $binfmt_recorded ]]; then
    if binfmt_restore "${binfmt_used[@]}"; then
      rm -f "$lockdir/binfmt-before" "$lockdir/binfmt-used"
    else
      status=1
    fi
  fi
  release_lock
  [[ -z $work ]] || remove_work "$work" || status=1
  exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

old_lock=/run/lock/segundos-fresh-debian.binfmt
if [[ -e $old_lock || -L $old_lock ]]; then
  echo "fresh-debian.sh: $old_lock is no longer used, nor opened: remove it if it is an old run's" >&2
fi
sweep_work
work=$(mktemp -d /var/tmp/segundos-fresh.XXXXXX)
echo "$$ $(start_of $$)" >"$work/run"
# What mmdebstrap and the other tools here write in a temporary folder (its
# keyring's, which a system ended mid-way leaves) goes with the work folder.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
# mmdebstrap's apt checks the mirror's signatures with apt-key, which makes a
# gpg home of its own in the new system's /tmp and removes it, but not the
# socket folder gpg made for it in /run/user/UID/gnupg: mmdebstrap runs with a
# /run/user of the work folder's own, mounted in its mount namespace.
mkdir -m 700 "$work/run-user" "$work/run-user/$EUID"
echo "fresh-debian.sh: working in $work, each system's log in SYSTEM.log there"

if ((${#binfmt_used[@]})); then
  take_lock wait
elif [[ -e $lockdir || -L $lockdir ]]; then
  take_lock now || (($? == 1))
fi
if [[ -n $lock ]]; then
  binfmt_put_back_left
  echo $$ >"$lockdir/pid"
fi
if ((${#binfmt_used[@]})); then
  binfmt_record "$(binfmt_state)"
  printf '%s\n' "$binfmt_recorded" >"$lockdir/binfmt-before"
  echo "${binfmt_used[*]}" >"$lockdir/binfmt-used"
  binfmt_summary "binfmt_misc before:" "$binfmt_recorded" "${binfmt_used[@]}"
  binfmt_enable "${binfmt_used[@]}"
else
  release_lock
fi
if [[ " ${suites[*]} " == *" bookworm-i386 "* ]]; then
  if [[ -e $binfmt/qemu-i386 && $(sed -n 1p "$binfmt/qemu-i386") == enabled ]]; then
    echo "fresh-debian.sh: binfmt_misc's qemu-i386 would run the i386 system" >&2
    exit 1
  fi
fi

# Each system in a process group of its own, so that all of it can be ended.
set -m
started=$SECONDS
for suite in "${suites[@]}"; do
  (
    # Inside, any failing command fails the system; out here, its status
    # is reported.
    set +e
    start=$SECONDS
    (
      set -e
      arch=${arch_of[$suite]}
      make_root "${suite_of[$suite]}" "$arch" "$work/$suite"
      if [[ $arch == "$host_arch" ]]; then
        "check_$suite" "$work/$suite"
      else
        check_foreign "$work/$suite" "$arch"
        emulator=${copied_emulator[${qemu_of[$arch]:-none}]:-}
        [[ -z $emulator ]] || rm -v "$work/$suite$emulator"
      fi
    )
    status=$?
    echo "### $suite: status $status after $((SECONDS - start)) s"
    exit $status
  ) >"$work/$suite.log" 2>&1 </dev/null &
  pid[$suite]=$!
done
set +m

failed=()
for suite in "${suites[@]}"; do
  wait "${pid[$suite]}" || failed+=("$suite")
  unset "pid[$suite]"
done
for suite in "${suites[@]}"; do
  echo "=== Debian $suite"
  cat "$work/$suite.log"
done
echo "=== times"
for suite in "${suites[@]}"; do
  tail -n 1 "$work/$suite.log"
done
echo "### all, side by side: $((SECONDS - started)) s"
if ((${#failed[@]})); then
  echo "fresh-debian.sh: failed on ${failed[*]}" >&2
  exit 1
fi
echo "fresh-debian.sh: passed on ${suites[*]}"

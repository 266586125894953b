#!/usr/bin/env bash
# interrupt.sh [--release DIR] [ROW...]: the scripts that run as root,
# stopped at their worst moments, must leave the machine as they found it.
# A maintainer's check, too slow for CI (a few minutes a row); run it as root
# while no other run of these scripts is going, since what they change is
# the machine's (mounts, /tmp).
# Each row of the table below runs one script in a scratch clone of this
# tree (git clone -q, at the last commit when it started), in a session of
# its own (setsid), under a child subreaper (.ci/signals/reaper.py), so that every
# process it starts, even one that leaves its session, stays below this
# check. It waits (bounded) for the row's moment, sends the row's signal,
# waits (bounded) for the script to end, then checks:
#   - its exit status is not 0;
#   - it did not go on after its ctest was killed (a new ctest, compiler or
#     cpack);
#   - no process it started is left, in its session or out of it;
#   - no mount is left that was not there before (findmnt);
#   - no new entry it made is left in /tmp, /var/tmp, /run/lock,
#     /run/user/0/gnupg or /run/user/0/wine (an entry is its own if one of
#     its processes named it, worked in it or held it open, or it is the
#     socket folder of a GNUPGHOME or the server folder of a WINEPREFIX they
#     had: .ci/release/gnupg-sockets.py names those of gpg);
#   - binfmt_misc's entries and their first lines are as before (none of
#     these scripts changes them; for .ci/fresh/fresh.py a change fails the row);
#   - for release.sh, DIR is empty or gone.
# A verifier lasts too little to be caught:
# the fixture slow:COMMAND puts first on PATH a COMMAND that waits two
# minutes the first time it runs, then runs the real one. A script that runs
# scripts must give each level below it the time to end what it started:
# the fixture deaf:COMMAND[:ARG] puts first on PATH a COMMAND that, the first
# time it runs (with ARG first, where one is given), ignores TERM, INT and
# HUP, runs the real one so, then waits ten minutes, so that only a KILL
# ends its group and each script above it waits out its grace (its row:
# one-version.sh above release.sh above workflow.sh above a deaf `cmake
# --build`; release.sh's clean-up must run to its end). What a row
# leaves behind is removed after it is reported.
# Moments: build (a compiler running), later-build (one of a later preset,
# once release.sh's private folder holds assets), test (a ctest running), mount (the
# disorderfs view of rebuild.sh, a proc mount of a fresh system of
# .ci/fresh/fresh.py), rpm (rpm
# working in a scratch root), wine, verify (gpg --verify, gpgv or sqv),
# mmdebstrap, deaf (the deaf COMMAND running). How: ctest-term and ctest-kill (ctest alone), int (the
# script's process group, as Ctrl-C), term (the script alone, as a
# supervisor does).
# rebuild.sh, packages.py, signatures.py and fresh.py need a signed
# release: --release DIR takes one made by packaging/release.sh --sign from
# the last commit, whose key is in the GNUPGHOME of the environment; without
# it one is made here, with --no-test and a throwaway key. It prints a line
# per row and a table at the end, and exits 1 if any row fails. Needs root,
# setpriv, flock, findmnt, Debian's python3, and what each script needs.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
top=$PWD
commit=$(git rev-parse HEAD)

# row script moment how fixture rows (fresh.py's ROWs)
rows=$(
  cat <<'ROWS'
release-build-int       release.sh      later-build int         -        -
release-build-term      release.sh      later-build term        -        -
release-test-ctest      release.sh      test        ctest-term  -        -
release-test-ctest-kill release.sh      test        ctest-kill  -        -
release-test-int        release.sh      test        int         -        -
rebuild-build-int       rebuild.sh      build       int         -        -
rebuild-mount-term      rebuild.sh      mount       term        -        -
rebuild-test-ctest      rebuild.sh      test        ctest-term  -        -
packages-rpm-int        packages.py     rpm         int         -        -
packages-rpm-term       packages.py     rpm         term        -        -
packages-wine-int       packages.py     wine        int         -        -
packages-wine-term      packages.py     wine        term        -        -
signatures-verify-int   signatures.py   verify      int         slow:sqv -
signatures-verify-term  signatures.py   verify      term        slow:sqv -
fresh-mount-int         fresh.py        mount       int         -        bookworm
fresh-mount-term        fresh.py        mount       term        -        bookworm bookworm-arm64
fresh-build-term        fresh.py        build       term        -        bullseye
version-deaf-term       one-version.sh  deaf        term        deaf:cmake:--build -
ROWS
)
# Seconds to wait for a moment, and for the end after the signal.
moment_limit=600
end_limit=180
poll=0.05
# The folders whose new entries are checked, as an extended regex.
temporary='(/var/tmp|/tmp|/run/lock|/run/user/0/gnupg|/run/user/0/wine)'
python=/usr/bin/python3

usage() { echo "usage: .ci/interrupt.sh [--release DIR] [ROW...]" >&2; exit 2; }
release=
while (($#)); do
  case $1 in
    --release)
      (($# >= 2)) || usage
      release=$(realpath "$2")
      shift
      ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
((EUID == 0)) || { echo "interrupt.sh: needs root" >&2; exit 2; }
mapfile -t wanted < <(if (($#)); then printf '%s\n' "$@"; else awk '{ print $1 }' <<<"$rows"; fi)
for row in "${wanted[@]}"; do
  awk -v r="$row" '$1 == r { found = 1 } END { exit !found }' <<<"$rows" ||
    { echo "interrupt.sh: no row $row; there are: $(awk '{ printf "%s ", $1 }' <<<"$rows")" >&2; exit 2; }
done

work=$(mktemp -d)
gnupg_made=
reaper_pid=
sid=
making=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n $making ]]; then end_below "$making"; fi
  if [[ -n $sid ]]; then kill -KILL -- "-$sid" 2>/dev/null || true; fi
  if [[ -n $reaper_pid ]]; then wait "$reaper_pid" 2>/dev/null || true; fi
  if [[ -n $gnupg_made ]]; then GNUPGHOME=$gnupg_made gpgconf --kill all || true; fi
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "interrupt.sh: still mounted below $work, left in place" >&2
    exit 1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A clone of this tree at $1, at the commit this check started with.
clone() {
  git clone -q "$top" "$1"
  git -C "$1" reset -q --hard "$commit"
}

# Ends the process $1 and every process below it.
end_below() {
  local pids
  mapfile -t pids < <(below "$1" | awk '{ print $1 }')
  kill -TERM "$1" "${pids[@]}" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Every process below the reaper $1: "pid comm args".
below() { "$python" "$top/.ci/lib/procs.py" below "$1"; }

# The pid that shows moment $1 among the processes "pid comm args" on
# standard input; nothing if none does.
moment_pid() {
  local pid comm args cwd
  while read -r pid comm args; do
    case $1 in
      build) [[ $comm == @(cc1plus|cc1|collect2|ld|ld.bfd|ld.gold) ]] ;;
      # release.sh stages the assets in its private folder, the parent of
      # the clone whose build folder the compiler works in.
      later-build)
        [[ $comm == @(cc1plus|cc1|collect2|ld|ld.bfd|ld.gold) ]] &&
          cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) && [[ $cwd == */src/build-* ]] &&
          [[ -n $(ls -A "${cwd%/src/build-*}/stage" 2>/dev/null) ]]
        ;;
      test) [[ $comm == ctest ]] ;;
      rpm) [[ $comm == rpm && " $args " == *" --root "* ]] ;;
      wine) [[ $comm == *wine* || $comm == *.exe ]] ;;
      verify) [[ $comm == @(gpgv|sqv) || ($comm == gpg && " $args " == *" --verify "*) ]] ;;
      mmdebstrap) [[ $comm == mmdebstrap ]] ;;
      deaf) [[ -d $dir/shim/first && $comm == "$deaf" ]] ;;
      # A FUSE view mounted by a disorderfs of the row (in its own mount
      # namespace, as it sees it), or a proc mounted in a namespace of one
      # of its processes, below a temporary folder.
      mount)
        if [[ $comm == disorderfs ]]; then
          awk -v target="${args##* }" '$5 == target && / - fuse\.disorderfs / { found = 1 } END { exit !found }' \
            "/proc/$pid/mountinfo" 2>/dev/null
        else
          awk '$3 == "proc" && $2 ~ "^/(var/)?tmp/" { found = 1 } END { exit !found }' "/proc/$pid/mounts" 2>/dev/null
        fi
        ;;
    esac && { echo "$pid"; return; }
  done
  return 0
}

# Appends to $1 the paths below the temporary folders that the processes
# $3... name in their arguments and environment, their folders, roots and
# open files, and the server folder of each WINEPREFIX they have; $2 holds
# the pids whose arguments and environment are read already.
evidence() {
  local into=$1 seen=$2 pid text prefix
  shift 2
  for pid; do
    if grep -qx "$pid" "$seen" 2>/dev/null; then continue; fi
    echo "$pid" >>"$seen"
    text=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; tr '\0' '\n' <"/proc/$pid/environ"
      readlink "/proc/$pid/cwd" "/proc/$pid/root"; } 2>/dev/null) || true
    grep -oE "$temporary/[^[:space:]:=]+" <<<"$text" >>"$into" || true
    while read -r prefix; do
      [[ -d $prefix ]] || continue
      printf '/run/user/0/wine/server-%s-%x\n' "$(stat -c %D "$prefix")" "$(stat -c %i "$prefix")" >>"$into"
    done < <(sed -n 's/^WINEPREFIX=//p' <<<"$text")
  done
  # What they hold open changes as they run: it is read each time.
  local open=()
  for pid; do open+=("/proc/$pid/fd/"*); done
  ((${#open[@]} == 0)) || readlink "${open[@]}" 2>/dev/null | grep -oE "$temporary/[^[:space:]:=]+" >>"$into" || true
}

# The temporary entries the paths in file $1 make a row's own: the entry
# each is in, and the socket folder gpg gives each of them and of its
# parents as a GNUPGHOME (d. and the z-base-32 of the first 15 bytes of the
# SHA-1 of the folder's name).
owned() {
  local entry="^($temporary/[^/]+).*"
  sort -u "$1" | sed -E "s#$entry#\\1#"
  sort -u "$1" | "$python" "$top/.ci/release/gnupg-sockets.py"
}

# The state the checks compare: mounts, temporary entries, binfmt_misc.
mounts() { findmnt -rn -o TARGET | LC_ALL=C sort; }
entries() {
  local folder
  for folder in /tmp /var/tmp /run/lock /run/user/0/gnupg /run/user/0/wine; do
    [[ ! -d $folder ]] || find "$folder" -mindepth 1 -maxdepth 1 -printf '%p\n'
  done | LC_ALL=C sort
}
binfmt() {
  local entry
  for entry in /proc/sys/fs/binfmt_misc/*; do
    [[ -e $entry && $entry != */register ]] || continue
    echo "$(basename "$entry") $(sed -n 1p "$entry")"
  done
}

# Runs row $1 and prints its line; the table's line goes to $work/table.
run_row() {
  local row script moment how fixture fresh_rows
  read -r row script moment how fixture fresh_rows < <(awk -v r="$1" '$1 == r' <<<"$rows")
  local dir failed=() status target pid sent went_on start before_mounts before_entries before_binfmt
  local pids real said
  dir=$(mktemp -d "$work/$row.XXXXXX")
  clone "$dir/src"
  local command=() out=$dir/out env=(env)
  case $script in
    release.sh)
      command=(packaging/release.sh)
      [[ $moment != *build ]] || command+=(--no-test)
      command+=("$out")
      ;;
    rebuild.sh) command=(.ci/rebuild.sh --key "$keyring" "$release") ;;
    packages.py) command=(.ci/release/packages.py "$release") ;;
    signatures.py) command=(.ci/release/signatures.py "$release" "$keyring") ;;
    fresh.py)
      # shellcheck disable=SC2206 # one row a word
      command=(.ci/fresh/fresh.py --packages "$release" $fresh_rows)
      ;;
    one-version.sh) command=(.ci/one-version.sh) ;;
  esac
  if [[ $fixture == slow:* ]]; then
    real=$(command -v "${fixture#slow:}")
    mkdir "$dir/shim"
    printf '#!/bin/sh\nmkdir "%s" 2>/dev/null && sleep 120\nexec "%s" "$@"\n' "$dir/shim/first" "$real" \
      >"$dir/shim/${fixture#slow:}"
    chmod +x "$dir/shim/${fixture#slow:}"
    env+=(PATH="$dir/shim:$PATH")
  fi
  if [[ $fixture == deaf:* ]]; then
    local deaf=${fixture#deaf:} first_argument=
    [[ $deaf != *:* ]] || { first_argument=${deaf#*:}; deaf=${deaf%%:*}; }
    real=$(command -v "$deaf")
    mkdir "$dir/shim"
    # shellcheck disable=SC2016 # the shim's own
    printf '#!/bin/sh\nif [ -z "%s" ] || [ "$1" = "%s" ] && mkdir "%s" 2>/dev/null; then\n  trap "" TERM INT HUP\n  "%s" "$@"\n  sleep 600\n  exit 1\nfi\nexec "%s" "$@"\n' \
      "$first_argument" "$first_argument" "$dir/shim/first" "$real" "$real" >"$dir/shim/$deaf"
    chmod +x "$dir/shim/$deaf"
    env+=(PATH="$dir/shim:$PATH")
  fi
  before_mounts=$(mounts)
  before_entries=$(entries)
  before_binfmt=$(binfmt)

  start=$SECONDS
  sid='' pid='' sent='' went_on=''
  if ((${#failed[@]} == 0)); then
    (cd "$dir/src" && exec "${env[@]}" "$python" "$top/.ci/signals/reaper.py" "$dir/reaper" "${command[@]}") \
      >"$dir/log" 2>&1 </dev/null &
    reaper_pid=$!
    while [[ ! -e $dir/reaper.pid ]] && kill -0 "$reaper_pid" 2>/dev/null; do sleep 0.05; done
    sid=$(cat "$dir/reaper.pid" 2>/dev/null) || { failed+=("did not start"); sid=; }
  fi
  local polls=0 processes
  while [[ -n $sid && -z $pid ]]; do
    processes=$(below "$reaper_pid")
    if ((polls++ % 5 == 0)); then
      mapfile -t pids < <(awk '{ print $1 }' <<<"$processes")
      evidence "$dir/evidence" "$dir/seen" "${pids[@]}"
    fi
    pid=$(moment_pid "$moment" <<<"$processes")
    [[ -z $pid ]] || break
    if [[ ! -d /proc/$sid ]]; then
      failed+=("ended before its $moment moment")
      break
    fi
    if ((SECONDS - start > moment_limit)); then
      failed+=("no $moment moment within ${moment_limit} s")
      kill -INT -- "-$sid" 2>/dev/null || true
      sent=$SECONDS
      break
    fi
    sleep "$poll"
  done

  if [[ -n $pid ]]; then
    mapfile -t pids < <(awk '{ print $1 }' <<<"$processes")
    evidence "$dir/evidence" "$dir/seen" "${pids[@]}"
    local at_signal
    at_signal=$(awk '{ print $1 }' <<<"$processes")
    case $how in
      ctest-term) target=$(moment_pid test <<<"$processes") ;;
      ctest-kill) target=$(moment_pid test <<<"$processes") ;;
      *) target= ;;
    esac
    case $how in
      ctest-term) kill -TERM "$target" ;;
      ctest-kill) kill -KILL "$target" ;;
      int) kill -INT -- "-$sid" ;;
      term) kill -TERM "$sid" ;;
    esac
    sent=$SECONDS
    echo "$row: $moment moment after $((sent - start)) s ($(awk -v p="$pid" '$1 == p { print $2 }' <<<"$processes")), $how sent" >&2
  fi
  # Wait for the end, noting a step that starts after ctest was killed.
  local ended=
  while [[ -n $sid ]]; do
    [[ ! -e $dir/reaper.status ]] || { ended=yes; break; }
    if [[ -n $sent ]]; then
      processes=$(below "$reaper_pid")
      mapfile -t pids < <(awk '{ print $1 }' <<<"$processes")
      evidence "$dir/evidence" "$dir/seen" "${pids[@]}"
      if [[ $how == ctest-* && -z $went_on ]]; then
        went_on=$(awk 'NR == FNR { old[$1] = 1; next } !($1 in old) && $2 ~ /^(ctest|cc1plus|cpack)$/ { print $2; exit }' \
          <(echo "$at_signal") - <<<"$processes")
        if [[ -n $went_on ]]; then
          failed+=("went on after its ctest was killed: $went_on started")
          kill -INT -- "-$sid" 2>/dev/null || true
        fi
      fi
      if ((SECONDS - sent > end_limit)); then
        failed+=("not ended ${end_limit} s after the signal")
        kill -KILL -- "-$sid" 2>/dev/null || true
        sent=
      fi
    fi
    sleep 0.2
  done
  if [[ -n $reaper_pid ]]; then wait "$reaper_pid" || true; fi
  reaper_pid=
  status=$(cat "$dir/reaper.status" 2>/dev/null || echo '?')
  [[ -z $ended || $status != 0 ]] || failed+=("exit status 0")
  if [[ -n $sid ]]; then
    if [[ -s $dir/reaper.left ]]; then
      failed+=("processes left: $(awk '{ printf "%s%s (pid %s uid %s sid %s)", (NR > 1 ? ", " : ""), $4, $1, $2, $3 }' "$dir/reaper.left")")
    fi
    # The dead are not counted: an orphan that ends here waits for init.
    local alive
    alive=$(ps -o pid=,stat=,comm= -s "$sid" | awk '$2 !~ /^Z/ { printf "%s%s (pid %s)", (n++ ? ", " : ""), $3, $1 }' || true)
    if [[ -n $alive ]]; then
      failed+=("processes left in its session: $alive")
      pkill -KILL -s "$sid" || true
    fi
  fi
  sid=

  # Mounts, entries, binfmt_misc, the release folder.
  local new_mounts new_entries ours others
  touch "$dir/evidence"
  owned "$dir/evidence" >"$dir/owned"
  echo "$dir" >>"$dir/owned"
  # A new mount is the row's below a folder of its own.
  local others_mounts
  new_mounts=$(LC_ALL=C comm -13 <(echo "$before_mounts") <(mounts) |
    awk 'NR == FNR { own[$0] = 1; next } { for (p = $0; p != ""; sub(/\/[^\/]*$/, "", p)) if (p in own) { print; next } }' \
      "$dir/owned" -)
  others_mounts=$(LC_ALL=C comm -13 <(echo "$before_mounts") <(mounts) | grep -vxFf <(echo "$new_mounts") || true)
  [[ -z $new_mounts ]] || failed+=("mounts left: $(tr "\n" " " <<<"$new_mounts")")
  [[ -z $others_mounts ]] || echo "$row: new mounts of others, not counted: $(tr "\n" " " <<<"$others_mounts")" >&2
  new_entries=$(LC_ALL=C comm -13 <(echo "$before_entries") <(entries))
  ours=$(grep -xFf "$dir/owned" <<<"$new_entries" || true)
  others=$(grep -vxFf "$dir/owned" <<<"$new_entries" || true)
  [[ -z $ours ]] || failed+=("temporary entries left: $(tr "\n" " " <<<"$ours")")
  [[ -z $others ]] || echo "$row: new entries of others, not counted: $(tr "\n" " " <<<"$others")" >&2
  # fresh.py changes no binfmt_misc entry; another change is another's.
  if [[ $(binfmt) != "$before_binfmt" ]]; then
    said=$(diff <(echo "$before_binfmt") <(binfmt) | grep '^[<>]' | tr '\n' ' ' || true)
    if [[ $script == fresh.py ]]; then
      failed+=("binfmt_misc changed: $said")
    else
      echo "$row: binfmt_misc changed by another, not counted: $said" >&2
    fi
  fi
  if [[ $script == release.sh && -d $out && -n $(ls -A "$out") ]]; then
    failed+=("DIR not empty: $(ls "$out" | head -n 3 | tr '\n' ' ')...")
  fi

  # What the row left is removed: its mounts, then its entries.
  local mount entry
  while read -r mount; do
    [[ -n $mount ]] || continue
    umount -l "$mount" 2>/dev/null || true
  done < <(tac <<<"$new_mounts")
  while read -r entry; do
    [[ -n $entry ]] && ! findmnt -rn -o TARGET | grep -q "^$entry/" && rm -rf "$entry"
  done <<<"$ours"

  local verdict=PASS
  ((${#failed[@]} == 0)) || verdict=FAIL
  local why
  why=
  ((${#failed[@]} == 0)) || why=$(printf '%s; ' "${failed[@]}")
  echo "$row: $verdict: status $status; ${why:-every check passed}"
  printf '%-24s %-7s %-4s %s\n' "$row" "$status" "$verdict" "${why%; }" >>"$work/table"
  if [[ $verdict == FAIL && -s $dir/log ]]; then
    echo "$row: the last lines of its output:" >&2
    tail -n 5 "$dir/log" | sed 's/^/  /' >&2
  fi
  if findmnt -rn -o TARGET | grep -q "^$dir/"; then
    echo "$row: still mounted below $dir, left in place" >&2
  else
    rm -rf "$dir"
  fi
}

# The release the checks of a release folder take, and its key's keyring.
needs_release=
for row in "${wanted[@]}"; do
  [[ $(awk -v r="$row" '$1 == r { print $2 }' <<<"$rows") == @(release.sh|one-version.sh) ]] || needs_release=yes
done
keyring=$work/keyring.gpg
if [[ -n $needs_release && -z $release ]]; then
  echo "### a signed release, with --no-test and a throwaway key"
  gnupg_made=$work/gnupg
  mkdir -m 0700 "$gnupg_made"
  export GNUPGHOME=$gnupg_made
  gpg --batch --quiet --passphrase '' --quick-gen-key 'segundos interrupt <interrupt@segundos.invalid>' \
    ed25519 sign never 2>/dev/null
  clone "$work/release-src"
  release=$work/release
  fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  # In the background, so that a signal to this check is not held up.
  "$work/release-src/packaging/release.sh" --no-test --sign "$fingerprint" "$release" >"$work/release.log" 2>&1 &
  making=$!
  wait "$making" || { tail -n 20 "$work/release.log" >&2; echo "interrupt.sh: the release failed" >&2; exit 1; }
  making=
  rm -rf "$work/release-src"
fi
if [[ -n $needs_release ]]; then
  signer=$(gpg --batch --status-fd 1 --verify "$release/SHA256SUMS.asc" "$release/SHA256SUMS" 2>/dev/null |
    awk '$2 == "VALIDSIG" { print $12 }')
  [[ -n $signer ]] || { echo "interrupt.sh: $release is not signed by a key of GNUPGHOME" >&2; exit 2; }
  gpg --batch --export "$signer" >"$keyring"
fi
# rebuild.sh makes the release of the commit it runs in.
if [[ " ${wanted[*]} " == *" rebuild-"* ]]; then
  made_from=$(tar -xzOf "$release"/segundos-+([0-9.]).tar.gz --wildcards '*/.source-commit')
  [[ $made_from == "$commit" ]] ||
    { echo "interrupt.sh: $release is of commit $made_from, not of HEAD, which rebuild.sh would rebuild" >&2; exit 2; }
fi

for row in "${wanted[@]}"; do
  run_row "$row"
done
echo "=== interrupt.sh: row, exit status, verdict, what failed"
cat "$work/table"
! grep -q '^[^ ]* *[^ ]* *FAIL' "$work/table"

#!/usr/bin/env bash
# rebuild.sh DIR: the release assets in DIR, made by packaging/release.sh,
# are made again by someone else, and every file must come out the same:
#   1. packaging/release.sh --no-test from a clone in another folder, run by
#      another user (a uid of its own, which no account has: .ci/free-uid.sh
#      61000) with umask 002, another time zone, locale and host name, on a
#      file system that lists folders in another order (disorderfs); every
#      file it leaves is compared with DIR's, byte for byte (the tests ran
#      when DIR was made, and the bytes do not depend on them), and DIR must
#      have no other file but a signed release's signatures, SHA256SUMS.asc
#      and the source tarball's .asc: the rebuild is not signed, and a
#      signature holds the time it was made, so those two are left out, and
#      named;
#   2. the source tarball of DIR unpacked inside an unrelated git repository
#      and owned by that user, who builds, tests and packages it with the
#      release workflow and packages the other release presets: every
#      package must be DIR's, byte for byte.
# That user works in /var/tmp/segundos-rebuild.XXXXXX (root's, 0710, its
# group that user's id), in folders of its own (0700); root copies what it
# compares out of them into a folder of its own (0700), only regular files
# reached through no link: a symbolic link or anything else where a file is
# expected is refused, and named. On any exit, INT, TERM or HUP, the
# processes of that user are ended (TERM, KILL 10 s later), then the
# disorderfs view is unmounted (retried for 30 s while busy, then lazily with
# fusermount -uz, which is said), then the folder removed. A run killed
# outright leaves them: the next run finds each such folder (its record names
# the run's process and uid), ends that uid's processes, unmounts what is
# mounted in it and removes it, and names each folder it leaves alone (that
# of a run still running, or one it cannot tell).
# A signed release's .rpms carry their signature inside; the rebuild's carry
# none. Each is compared with its signature taken off a copy (rpmsign
# --delsign): where that gives the unsigned bytes, byte for byte; where not
# (rpm 4.18 leaves the signature header without the room the signature took
# from it, and writes into the lead the architecture of this machine), the
# lead rpmsign --addsign kept and all that follows the signature header (the
# header its digests and signature are made over, and the payload), byte for
# byte, with the digests of both checked by rpmkeys. The checksums of DIR
# must be those of its bytes as published; the rebuild's are compared with
# them, the checksum of each signed .rpm read as that of its unsigned bytes.
# diffoscope shows what differs, where it is installed. Needs root,
# setpriv, setsid, unshare and disorderfs.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
dir=$(realpath "$1")

user='' work='' view='' running=''

# The start time of process $1, which tells it from a later process of the
# same id; nothing if there is no such process.
started() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# The processes whose real or effective uid is $1.
processes_of() {
  ps -e -o pid=,ruid=,euid= | awk -v uid="$1" '$2 == uid || $3 == uid { print $1 }'
}

# Ends every process of uid $1: TERM, then KILL 10 s later; names any left
# after 20 s.
end_processes_of() {
  local i pids
  for ((i = 0; i < 40; i++)); do
    pids=$(processes_of "$1")
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086 # one word for each process
    if ((i == 0)); then kill -TERM $pids 2>/dev/null; elif ((i == 20)); then kill -KILL $pids 2>/dev/null; fi
    sleep 0.5
  done
  echo "rebuild.sh: processes of uid $1 still there:" $pids >&2
  return 1
}

# Whether something is mounted on $1: read from the mount table, since a
# FUSE mount whose daemon is gone cannot be looked at.
mounted() {
  awk -v target="$1" '$5 == target { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Unmounts the FUSE mount on $1, trying again while it is busy, for 30 s;
# then lazily, which it says.
unmount() {
  local i
  for ((i = 0; i < 60; i++)); do
    mounted "$1" || return 0
    fusermount -u "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "rebuild.sh: $1 still busy after 30 s: unmounted lazily (fusermount -uz)" >&2
  fusermount -uz "$1"
}

cleanup() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  [[ -z $running ]] || kill -TERM -- "-$running" 2>/dev/null
  [[ -z $user ]] || end_processes_of "$user"
  if [[ -n $running ]]; then
    kill -KILL -- "-$running" 2>/dev/null
    wait "$running" 2>/dev/null
  fi
  if [[ -n $work ]]; then
    unmount "$view"
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# What a run killed outright left; each folder's record is "PID START UID".
claimed=()
for pass in running killed; do
  for old in /var/tmp/segundos-rebuild.*; do
    [[ -e $old || -L $old ]] || continue
    record=()
    if [[ -d $old && ! -L $old && $(stat -c %u "$old") == 0 && -f $old/run ]]; then
      read -ra record <"$old/run" || true
    fi
    # The uid is one free-uid.sh gives from 61000, never an account's.
    if [[ ${#record[@]} != 3 || ! ${record[*]} =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] ||
      ((record[2] < 61000 || record[2] > 64999)); then
      [[ $pass == killed ]] || echo "rebuild.sh: $old: not a folder of a run this script can tell: left alone" >&2
    elif [[ $(started "${record[0]}") == "${record[1]}" ]]; then
      [[ $pass == killed ]] || echo "rebuild.sh: $old: the rebuild of process ${record[0]}, still running: left alone" >&2
      claimed+=("${record[2]}")
    elif [[ $pass == killed && " ${claimed[*]} " != *" ${record[2]} "* ]]; then
      echo "rebuild.sh: $old: left by the rebuild of process ${record[0]}, killed: its processes of uid" \
        "${record[2]} ended, its mounts unmounted, the folder removed" >&2
      end_processes_of "${record[2]}" || true
      while read -r mount; do
        unmount "$mount" || true
      done < <(awk -v under="$old/" 'index($5, under) == 1 { print $5 }' /proc/self/mountinfo)
      rm -rf --one-file-system "$old" || true
    fi
  done
done

# The rebuild's user: an id no account has, which no other run of this
# script has taken, and no process has.
from=61000
while :; do
  user=$(.ci/free-uid.sh "$from")
  from=$((user + 1))
  [[ " ${claimed[*]} " != *" $user "* ]] || continue
  if [[ -n $(processes_of "$user") ]]; then
    echo "rebuild.sh: uid $user has processes, of no rebuild:" "$(processes_of "$user" | xargs)" \
      "left alone, and another uid taken" >&2
    continue
  fi
  break
done

work=$(realpath "$(mktemp -d /var/tmp/segundos-rebuild.XXXXXX)")
echo "$$ $(started $$) $user" >"$work/run"
chgrp "$user" "$work"
chmod 0710 "$work"
view=$work/view

# Runs the command $2... as the other user, in folder $1, in a new UTS
# namespace with another host name, in a session of its own, so that the
# trap can end it; then ends whatever it left running.
as_other() {
  local folder=$1 status=0
  shift
  setsid -w unshare --uts sh -c 'hostname rebuilder.invalid && exec "$@"' sh \
    setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env \
    env -C "$folder" PATH="$PATH" HOME="$work/home" TMPDIR="$work/home/tmp" SEGUNDOS_STRICT=1 \
      TZ=America/Sao_Paulo LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 \
      bash -c 'umask 002 && "$@"' bash "$@" &
  running=$!
  wait "$running" || status=$?
  running=
  end_processes_of "$user"
  return "$status"
}

# Copies the files $3... of the other user's folder $1 into root's folder
# $2: each must be a regular file, reached through no symbolic link.
take() {
  local from=$1 to=$2 file path kind
  shift 2
  mkdir -p "$to"
  for file in "$@"; do
    path=$from/$file
    kind=$(stat -c %F -- "$path" 2>/dev/null) || kind="missing"
    if [[ $kind == "symbolic link" ]]; then
      echo "rebuild.sh: $path: a symbolic link (to $(readlink -- "$path")), not a file: refused" >&2
      exit 1
    elif [[ $kind != "regular file" && $kind != "regular empty file" ]]; then
      echo "rebuild.sh: $path: $kind, not a regular file: refused" >&2
      exit 1
    elif [[ $(realpath -e -- "$path") != "$path" ]]; then
      echo "rebuild.sh: $path: reached through a symbolic link ($(realpath -e -- "$path")): refused" >&2
      exit 1
    fi
    cp -P -- "$path" "$to/$(basename "$file")"
    [[ -f $to/$(basename "$file") && ! -L $to/$(basename "$file") ]] ||
      { echo "rebuild.sh: $path: not a regular file once copied: refused" >&2; exit 1; }
  done
}

# Whether the .rpm $1 carries a signature.
rpm_signed() {
  [[ $(rpm -qp --qf '%{DSAHEADER}%{RSAHEADER}%{SIGGPG}%{SIGPGP}' "$1" 2>/dev/null) != '(none)(none)(none)(none)' ]]
}

# The bytes of the .rpm $1 that follow its 96-byte lead and its signature
# header (16 bytes, 16 for each entry, then its data, padded to 8).
rpm_after_signature() {
  local count size
  read -r count size < <(od -An -tu4 --endian=big -j 104 -N 8 "$1")
  tail -c +$((96 + (16 + 16 * count + size + 7) / 8 * 8 + 1)) "$1"
}

# Whether the signed .rpm $1 is the unsigned .rpm $2 with a signature; says
# how it compared them.
same_but_signature() {
  cp "$1" "$work/root/unsigned.rpm"
  rpmsign --delsign "$work/root/unsigned.rpm" >/dev/null
  ! rpm_signed "$work/root/unsigned.rpm" || { echo "rpmsign --delsign left a signature"; return 1; }
  if cmp -s "$work/root/unsigned.rpm" "$2"; then
    echo "signed; with its signature taken off (rpmsign --delsign), the same"
  elif rpmkeys --checksig "$work/root/unsigned.rpm" "$2" >/dev/null &&
    cmp -s <(head -c 96 "$1") <(head -c 96 "$2") &&
    cmp -s <(rpm_after_signature "$work/root/unsigned.rpm") <(rpm_after_signature "$2"); then
    echo "signed; with its signature taken off (rpmsign --delsign), $(stat -c %s "$work/root/unsigned.rpm") bytes" \
      "for $(stat -c %s "$2"): the same lead, header and payload, and both digests right"
  else
    echo "not the same with its signature taken off"
    return 1
  fi
}

# Each signed .rpm of DIR, and the checksum of its bytes.
declare -A signed_sum=()
for rpm in "$dir"/*.rpm; do
  if rpm_signed "$rpm"; then signed_sum[$(basename "$rpm")]=$(sha256sum <"$rpm" | cut -d' ' -f1); fi
done
echo "### the checksums of $dir are those of its files"
(cd "$dir" && sha256sum -c --quiet SHA256SUMS && for sum in *.sha256; do sha256sum -c --quiet "$sum"; done)

# DIR's checksum file $1, with the checksum of each signed .rpm that of the
# same .rpm of folder $2.
unsigned_sums() {
  local text rpm
  text=$(cat "$dir/$1")
  for rpm in "${!signed_sum[@]}"; do
    text=${text//${signed_sum[$rpm]}/$(sha256sum <"$2/$rpm" | cut -d' ' -f1)}
  done
  printf '%s\n' "$text"
}

# Compares the files $2... in folder $1 with those of DIR.
same_as_release() {
  local from=$1 file differ=0 said
  shift
  for file in "$@"; do
    if [[ -n ${signed_sum[$file]:-} ]]; then
      if said=$(same_but_signature "$dir/$file" "$from/$file"); then
        echo "$file: $said"
      else
        differ=1
        echo "$file: differs: $said" >&2
      fi
    elif ((${#signed_sum[@]})) && [[ $file == SHA256SUMS || $file == *.rpm.sha256 ]] &&
      cmp -s <(unsigned_sums "$file" "$from") "$from/$file"; then
      echo "$file: the same, the checksums of the signed .rpms read as those of their unsigned bytes"
    elif cmp -s "$dir/$file" "$from/$file"; then
      echo "$file: $(stat -c %s "$from/$file") bytes, $(sha256sum <"$from/$file" | cut -d' ' -f1), the same"
    else
      differ=1
      echo "$file: differs" >&2
      if command -v diffoscope >/dev/null; then diffoscope "$dir/$file" "$from/$file" >&2 || true; fi
    fi
  done
  return $differ
}

# A locale of the project's users, made where the machine has none.
locale -a | grep -qx pt_BR.utf8 || localedef -i pt_BR -c -f UTF-8 pt_BR.UTF-8
# Every folder of the other user's is made before it runs anything; root's
# own, $work/root, holds what is compared.
mkdir -m 0700 "$work/home" "$work/home/tmp" "$work/src" "$work/out" "$work/repo" "$work/root"
mkdir "$view"
git clone -q . "$work/src"
tarball=$(cd "$dir" && echo segundos-+([0-9.]).tar.gz)
git -C "$work/repo" init -q
GIT_COMMITTER_DATE=@1000000000 git -C "$work/repo" -c user.name=other -c user.email=other@invalid \
  commit -q --allow-empty -m "another project"
tar -xzf "$dir/$tarball" -C "$work/repo"
chown -R "$user:$user" "$work/home" "$work/src" "$work/out" "$work/repo"
disorderfs --shuffle-dirents=yes --multi-user=yes "$work/src" "$view" >/dev/null
echo "### packaging/release.sh --no-test as uid $user, umask 002, another time zone, locale, host name, on disorderfs"
as_other "$view" packaging/release.sh --no-test "$work/out"
signatures=()
for signature in SHA256SUMS.asc "$tarball.asc"; do
  [[ ! -e $dir/$signature ]] || signatures+=("$signature")
done
mapfile -t files < <(cd "$dir" && find . -type f -printf '%P\n' | grep -vxF -e SHA256SUMS.asc -e "$tarball.asc" |
  LC_ALL=C sort)
take "$work/out" "$work/root/release" "${files[@]}"
cmp <(printf '%s\n' "${files[@]}") <(find "$work/out" -mindepth 1 ! -type d -printf '%P\n' | LC_ALL=C sort) ||
  { echo "rebuild.sh: the rebuild left other files" >&2; exit 1; }
(cd "$dir" && same_as_release "$work/root/release" "${files[@]}")
for signature in "${signatures[@]}"; do
  echo "$signature: a signature, which holds the time it was made: left out"
done
unmount "$view"

echo "### the source tarball, unpacked inside another git repository, built by uid $user"
sources=$work/repo/${tarball%.tar.gz}
as_other "$sources" packaging/workflow.sh release
mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p' | grep -vx release-source)
for preset in "${presets[@]}"; do
  as_other "$sources" packaging/workflow.sh --no-test "$preset" >/dev/null
done
for package in "$sources"/build-release*/segundos[-_]*.{deb,rpm,tar.gz,zip}; do
  take "$(dirname "$package")" "$work/root/from-tarball" "$(basename "$package")"
done
packages=()
for package in "$dir"/*.deb "$dir"/*.rpm "$dir"/segundos-*-linux-*.tar.gz "$dir"/segundos-*-windows-*.zip; do
  packages+=("$(basename "$package")")
done
(cd "$dir" && same_as_release "$work/root/from-tarball" "${packages[@]}")
echo "rebuild.sh: every file the same"

#!/usr/bin/env bash
# rebuild.sh --key KEYRING DIR | --unsigned DIR: the release assets in DIR,
# made by packaging/release.sh, are checked, then made again by someone else,
# and every file must come out the same. KEYRING is the release key as
# `gpg --export` writes it, for a folder release.sh made with --sign;
# --unsigned is for one made without it.
# Nothing of DIR is unpacked or run before all of this holds, in this order:
#   - with --key, DIR has a SHA256SUMS.asc; with --unsigned, DIR has no
#     signature at all (a signed folder is refused: check it with --key);
#   - every entry of DIR is a regular file, copied into a folder of root's
#     own (0700, mktemp -d): only the copies are checked and used from here
#     on, so that nothing swapped in DIR afterwards is taken;
#   - with --key, SHA256SUMS.asc is a good signature of SHA256SUMS by a key
#     of KEYRING (gpgv --keyring), before any other file is looked into;
#   - each line of SHA256SUMS is "SHA-256  NAME" of a plain file name; each
#     file it lists is in DIR with that checksum; every other file of DIR is
#     SHA256SUMS.asc, the source tarball's .asc, a NAME.sha256 that holds
#     exactly the line of SHA256SUMS for NAME, or toolchain.txt (which
#     release.sh writes after SHA256SUMS; only compared, below); any other is
#     refused, and named;
#   - SHA256SUMS lists one source tarball, segundos-VERSION.tar.gz; with
#     --key, its .asc is a good signature of it by a key of KEYRING;
#   - every member of the source tarball is a regular file, a folder, or a
#     link that stays inside its folder segundos-VERSION (.ci/tar-members.py,
#     which reads the tarball without unpacking it): a device, a FIFO, an
#     absolute link or one that leaves the folder is refused, and named.
# Then:
#   1. packaging/release.sh --no-test from a clone in another folder, run by
#      another user (a uid of its own, which no account has: .ci/free-uid.sh
#      61000) with umask 002, another time zone, locale and host name, on a
#      file system that lists folders in another order (disorderfs); its
#      TMPDIR is a folder of that user's inside the same disorderfs view,
#      so that a release.sh that builds in a private folder under TMPDIR
#      builds there too, in the shuffled order. Every file it leaves is
#      compared with DIR's, byte for byte (the tests ran when DIR was made,
#      and the bytes do not depend on them), but for the signatures,
#      SHA256SUMS.asc and the source tarball's .asc: the rebuild is not
#      signed, and a signature holds the time it was made, so those two are
#      left out, and named;
#   2. the source tarball, unpacked by that user before step 1, never by
#      root (tar --no-same-owner --no-same-permissions), inside an unrelated
#      git repository: that user builds, tests and packages it with the release
#      workflow and packages the other release presets: every package must
#      be DIR's, byte for byte.
# Two runs started together never take the same uid: each holds a lock
# (flock) on /run/segundos-rebuild-uid-UID.lock (in /run, where only root
# writes) for as long as it runs, and removes it at the end.
# That user works in /var/tmp/segundos-rebuild.XXXXXX (root's, 0710, its
# group that user's id), in folders of its own (0700); root copies what it
# compares out of them into a folder of its own (0700), only regular files
# reached through no link: a symbolic link or anything else where a file is
# expected is refused, and named. Where a file differs, diffoscope (where it
# is installed) shows how, run by that user over copies of both files in a
# folder of its own. On any exit, INT, TERM or HUP, the processes of that
# user are ended (TERM; from 10 s later, KILL again every 0.2 s, so that a
# process that keeps forking is caught, until none is left; those still there
# after 30 s are named), then the disorderfs view is unmounted (retried for
# 30 s while busy, then lazily with fusermount -uz, which is said), then the
# folders removed (and root's checked copies), and the uid's lock let go. A run killed outright leaves
# them: the next run finds each such folder (its record names the run's
# process and uid), ends that uid's processes, unmounts what is mounted in it
# and removes it, and names each folder it leaves alone (that of a run still
# running, or one it cannot tell); its lock file, which the kernel let go
# with it, is taken by the next run of that uid and removed with that run.
# A signed release's .rpms carry their signature inside; the rebuild's carry
# none. Each is compared with its signature taken off a copy (rpmsign
# --delsign): where that gives the unsigned bytes, byte for byte; where not
# (rpm 4.18 leaves the signature header without the room the signature took
# from it, and writes into the lead the architecture of this machine), the
# lead rpmsign --addsign kept and all that follows the signature header (the
# header its digests and signature are made over, and the payload), byte for
# byte, with the digests of both checked by rpmkeys. The rebuild's checksums
# are compared with DIR's, the checksum of each signed .rpm read as that of
# its unsigned bytes. Needs root, gpgv, flock, Debian's python3, setpriv,
# setsid, unshare and disorderfs.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
top=$PWD

usage() {
  echo "rebuild.sh: $1" >&2
  echo "usage: .ci/rebuild.sh --key KEYRING DIR    (DIR made by packaging/release.sh --sign;" \
    "KEYRING: the release key, as gpg --export writes it)" >&2
  echo "       .ci/rebuild.sh --unsigned DIR       (DIR made by packaging/release.sh without --sign)" >&2
  exit 2
}
fail() { echo "rebuild.sh: $*" >&2; exit 1; }

keyring='' unsigned=''
while (($#)); do
  case $1 in
    --key)
      (($# >= 2)) && [[ -n $2 ]] || usage "--key needs a KEYRING"
      keyring=$2
      shift
      ;;
    --unsigned) unsigned=1 ;;
    --) shift; break ;;
    -*) usage "$1: not an option (--key KEYRING or --unsigned)" ;;
    *) break ;;
  esac
  shift
done
(($# == 1)) || usage "one DIR, the release folder, is needed"
[[ -n $keyring || -n $unsigned ]] || usage "--key KEYRING or --unsigned is needed: say how DIR is signed"
[[ -z $keyring || -z $unsigned ]] || usage "--key and --unsigned together: give one"
given=$(realpath -e -- "$1" 2>/dev/null) || fail "$1: no such folder"
[[ -d $given ]] || fail "$given: not a folder"
if [[ -n $keyring ]]; then
  keyring=$(realpath -e -- "$keyring" 2>/dev/null) || fail "--key $keyring: no such file"
  [[ -f $keyring ]] || fail "--key $keyring: not a file"
fi

user='' work='' view='' running='' checked='' lock='' lock_fd=''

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

# Ends every process of uid $1: TERM; from 10 s later, KILL to each one
# there every 0.2 s, since a process that forks between two looks escapes a
# sweep; names any still there after 30 s.
end_processes_of() {
  local i pids
  for ((i = 0; i < 150; i++)); do
    pids=$(processes_of "$1")
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086 # one word for each process
    if ((i == 0)); then kill -TERM $pids 2>/dev/null; elif ((i >= 50)); then kill -KILL $pids 2>/dev/null; fi
    sleep 0.2
  done
  echo "rebuild.sh: processes of uid $1 still there after 30 s, KILL sent every 0.2 s for 20 s:" $pids >&2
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

# The lock of uid $1, which only root can make (/run is root's, and no one
# else writes in it).
lock_of() { echo "/run/segundos-rebuild-uid-$1.lock"; }

# Takes the lock of uid $1 if no other run holds it: open for this script
# alone (closed for the other user's processes), and still the file of that
# name once locked (a run that lets it go removes it first).
claim() {
  local path fd
  path=$(lock_of "$1")
  [[ ! -L $path ]] || fail "$path: a symbolic link, where a lock file of this script is expected"
  exec {fd}<>"$path"
  if flock -n "$fd" && [[ $(stat -L -c %d:%i "/proc/self/fd/$fd") == $(stat -c %d:%i "$path" 2>/dev/null) ]]; then
    lock=$path lock_fd=$fd
    return 0
  fi
  exec {fd}<&-
  return 1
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
  if [[ -n $lock ]]; then
    rm -f "$lock"
    exec {lock_fd}<&-
  fi
  [[ -z $checked ]] || rm -rf --one-file-system "$checked"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Before anything else, whether DIR is signed as the options say.
signatures=()
for signature in "$given"/SHA256SUMS.asc "$given"/segundos-+([0-9.]).tar.gz.asc; do
  [[ -e $signature || -L $signature ]] && signatures+=("$signature")
done
if [[ -n $unsigned ]] && ((${#signatures[@]})); then
  fail "${signatures[0]}: DIR is signed: check it with --key KEYRING (the release key, as gpg --export writes it)," \
    "not --unsigned: refused"
fi
if [[ -n $keyring && ! -e $given/SHA256SUMS.asc && ! -L $given/SHA256SUMS.asc ]]; then
  fail "$given/SHA256SUMS.asc: missing: DIR is not signed; for a folder release.sh made without --sign," \
    "use --unsigned: refused"
fi

# Every file of DIR, copied into root's own folder; only the copies are used.
checked=$(mktemp -d)
dir=$checked/files
mkdir -m 0700 "$dir" "$checked/gpgv"
mapfile -d '' -t names < <(find "$given" -mindepth 1 -maxdepth 1 -printf '%P\0' | LC_ALL=C sort -z)
for name in "${names[@]}"; do
  kind=$(stat -c %F -- "$given/$name")
  [[ $kind == "regular file" || $kind == "regular empty file" ]] || fail "$given/$name: $kind, not a regular file: refused"
  cp -P -- "$given/$name" "$dir/$name"
  [[ -f $dir/$name && ! -L $dir/$name ]] || fail "$given/$name: not a regular file once copied: refused"
done

# Whether $1 of DIR is a good signature of $2 by a key of KEYRING.
verify() {
  local said
  if ! said=$(gpgv --homedir "$checked/gpgv" --status-fd 1 --keyring "$keyring" "$dir/$1" "$dir/$2" 2>&1) ||
    ! grep -q '^\[GNUPG:\] VALIDSIG ' <<<"$said"; then
    echo "rebuild.sh: $given/$1: not a good signature of $2 by a key of $keyring (gpgv):" >&2
    grep -v '^\[GNUPG:\]' <<<"$said" | sed 's/^/  /' >&2
    fail "$given/$1: refused"
  fi
  echo "$1: a good signature of $2 by $(awk '$2 == "VALIDSIG" { print $3; exit }' <<<"$said")"
}

echo "### the signatures and checksums of $given"
[[ -z $keyring ]] || verify SHA256SUMS.asc SHA256SUMS
[[ -f $dir/SHA256SUMS ]] || fail "$given/SHA256SUMS: missing: refused"
declare -A listed=()
while IFS= read -r line || [[ -n $line ]]; do
  if ! [[ $line =~ ^([0-9a-f]{64})\ \ ([A-Za-z0-9][A-Za-z0-9._+~-]*)$ ]]; then
    fail "$given/SHA256SUMS: a line that is not \"SHA-256  NAME\" of a file of the folder: ${line@Q}: refused"
  fi
  [[ -z ${listed[${BASH_REMATCH[2]}]:-} ]] || fail "$given/SHA256SUMS: ${BASH_REMATCH[2]} listed twice: refused"
  listed[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
done <"$dir/SHA256SUMS"
for name in "${!listed[@]}"; do
  [[ -f $dir/$name ]] || fail "$given/$name: listed in SHA256SUMS, and missing: refused"
  sum=$(sha256sum <"$dir/$name" | cut -d' ' -f1)
  [[ $sum == "${listed[$name]}" ]] ||
    fail "$given/$name: its SHA-256 is $sum, SHA256SUMS says ${listed[$name]}: refused"
done
tarballs=()
for name in "${!listed[@]}"; do
  [[ $name != segundos-+([0-9]).+([0-9]).+([0-9]).tar.gz ]] || tarballs+=("$name")
done
((${#tarballs[@]} == 1)) ||
  fail "$given/SHA256SUMS: lists ${#tarballs[@]} source tarballs (segundos-VERSION.tar.gz), not one: refused"
tarball=${tarballs[0]}
for name in "${names[@]}"; do
  if [[ -n ${listed[$name]:-} || $name == @(SHA256SUMS|toolchain.txt) ]]; then
    continue
  elif [[ -n $keyring && $name == @(SHA256SUMS.asc|"$tarball.asc") ]]; then
    continue
  elif [[ $name == *.sha256 && -n ${listed[${name%.sha256}]:-} ]]; then
    cmp -s "$dir/$name" <(printf '%s  %s\n' "${listed[${name%.sha256}]}" "${name%.sha256}") ||
      fail "$given/$name: not the line of SHA256SUMS for ${name%.sha256}: refused"
  else
    fail "$given/$name: not listed in SHA256SUMS, and not SHA256SUMS.asc, $tarball.asc, the .sha256 of a file" \
      "it lists or toolchain.txt: refused"
  fi
done
echo "SHA256SUMS: ${#listed[@]} files, each with its checksum; every .sha256 its line"
if [[ -n $keyring ]]; then
  [[ -f $dir/$tarball.asc ]] || fail "$given/$tarball.asc: missing, in a signed folder: refused"
  verify "$tarball.asc" "$tarball"
fi
(cd "$dir" && "$top/.ci/tar-members.py" "$tarball" "${tarball%.tar.gz}") ||
  fail "$given/$tarball: the members above refused; nothing of it unpacked"
echo "$tarball: regular files, folders and links inside ${tarball%.tar.gz} only"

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
# The rebuild's user: an id no account has, whose lock no other run of this
# script holds, and no process has.
from=61000
while :; do
  user=$(.ci/free-uid.sh "$from")
  from=$((user + 1))
  [[ " ${claimed[*]} " != *" $user "* ]] || { user=; continue; }
  claim "$user" || { user=; continue; }
  if [[ -n $(processes_of "$user") ]]; then
    echo "rebuild.sh: uid $user has processes, of no rebuild:" "$(processes_of "$user" | xargs)" \
      "left alone, and another uid taken" >&2
    rm -f "$lock"
    exec {lock_fd}<&-
    user='' lock='' lock_fd=''
    continue
  fi
  break
done

work=$(mktemp -d /var/tmp/segundos-rebuild.XXXXXX)
work=$(realpath "$work")
echo "$$ $(started $$) $user" >"$work/run"
chgrp "$user" "$work"
chmod 0710 "$work"
view=$work/view

# Runs the command $3... as the other user, in folder $1, with TMPDIR $2, in
# a new UTS namespace with another host name, in a session of its own, so
# that the trap can end it; then ends whatever it left running. The uid's
# lock is not passed on.
as_other() {
  local folder=$1 tmp=$2 status=0
  shift 2
  setsid -w unshare --uts sh -c 'hostname rebuilder.invalid && exec "$@"' sh \
    setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env \
    env -C "$folder" PATH="$PATH" HOME="$work/home" TMPDIR="$tmp" SEGUNDOS_STRICT=1 \
      TZ=America/Sao_Paulo LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 \
      bash -c 'umask 002 && "$@"' bash "$@" {lock_fd}<&- &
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
shopt -s nullglob
for rpm in "$dir"/*.rpm; do
  if rpm_signed "$rpm"; then signed_sum[$(basename "$rpm")]=$(sha256sum <"$rpm" | cut -d' ' -f1); fi
done
shopt -u nullglob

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

# Shows how DIR's file $1 and the rebuild's $2 differ: diffoscope, run by the
# other user over copies of both in a folder of its own.
show_difference() {
  local name folder
  command -v diffoscope >/dev/null || return 0
  name=$(basename "$1")
  folder=$(mktemp -d "$work/diff.XXXXXX")
  mkdir "$folder/release" "$folder/rebuild"
  cp -- "$1" "$folder/release/$name"
  cp -- "$2" "$folder/rebuild/$name"
  chown -R "$user:$user" "$folder"
  as_other "$folder" "$work/home/tmp" diffoscope "release/$name" "rebuild/$name" >&2 || true
  rm -rf --one-file-system "$folder"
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
      show_difference "$dir/$file" "$from/$file"
    fi
  done
  return $differ
}

# A locale of the project's users, made where the machine has none.
locale -a | grep -qx pt_BR.utf8 || localedef -i pt_BR -c -f UTF-8 pt_BR.UTF-8
# Every folder of the other user's is made before it runs anything; root's
# own, $work/root, holds what is compared. The disorderfs view is of
# $work/tree, which holds the clone and the release's TMPDIR.
mkdir -m 0700 "$work/home" "$work/home/tmp" "$work/tree" "$work/tree/src" "$work/tree/tmp" "$work/out" \
  "$work/repo" "$work/root"
mkdir "$view"
git clone -q . "$work/tree/src"
git -C "$work/repo" init -q
GIT_COMMITTER_DATE=@1000000000 git -C "$work/repo" -c user.name=other -c user.email=other@invalid \
  commit -q --allow-empty -m "another project"
chown -R "$user:$user" "$work/home" "$work/tree" "$work/out" "$work/repo"
# The checked copy of the tarball, which the other user can read and not
# change ($work lets it in, not list).
cp -- "$dir/$tarball" "$work/source.tar.gz"
chgrp "$user" "$work/source.tar.gz"
chmod 0640 "$work/source.tar.gz"
echo "### $tarball unpacked by uid $user"
as_other "$work/repo" "$work/home/tmp" tar -xzf "$work/source.tar.gz" --no-same-owner --no-same-permissions
disorderfs --shuffle-dirents=yes --multi-user=yes "$work/tree" "$view" >/dev/null
echo "### packaging/release.sh --no-test as uid $user, umask 002, another time zone, locale, host name," \
  "on disorderfs, with TMPDIR on it too"
as_other "$view/src" "$view/tmp" packaging/release.sh --no-test "$work/out"
mapfile -t files < <(printf '%s\n' "${names[@]}" | grep -vxF -e SHA256SUMS.asc -e "$tarball.asc" | LC_ALL=C sort)
take "$work/out" "$work/root/release" "${files[@]}"
cmp <(printf '%s\n' "${files[@]}") <(find "$work/out" -mindepth 1 ! -type d -printf '%P\n' | LC_ALL=C sort) ||
  { echo "rebuild.sh: the rebuild left other files" >&2; exit 1; }
(cd "$dir" && same_as_release "$work/root/release" "${files[@]}")
for name in SHA256SUMS.asc "$tarball.asc"; do
  [[ ! -e $dir/$name ]] || echo "$name: a signature, which holds the time it was made: left out"
done
unmount "$view"

echo "### the source tarball, unpacked inside another git repository, built by uid $user"
sources=$work/repo/${tarball%.tar.gz}
as_other "$sources" "$work/home/tmp" packaging/workflow.sh release
mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p' | grep -vx release-source)
for preset in "${presets[@]}"; do
  as_other "$sources" "$work/home/tmp" packaging/workflow.sh --no-test "$preset" >/dev/null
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

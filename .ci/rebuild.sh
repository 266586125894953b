#!/usr/bin/env bash
# rebuild.sh --key KEYRING DIR | --unsigned DIR: the release assets in DIR,
# made by packaging/release.sh, are checked, then made again by someone else,
# and every file must come out the same. KEYRING is the release key as
# `gpg --export` writes it, for a folder release.sh made with --sign;
# --unsigned is for one made without it. It needs no root and changes
# nothing on the machine; as root it runs the same way.
# It works in a folder of its own, segundos-rebuild.XXXXXX (mktemp -d, 0700)
# in $TMPDIR (/tmp where it is unset). TMPDIR is refused, with the reason,
# before anything is made in it, where it is no folder, where a symbolic
# link on its way is neither the caller's nor root's, or where a folder on
# the way to it, once the links are followed, is neither the caller's nor
# root's, or may be written by others and has no sticky bit; a TMPDIR that
# mktemp cannot write in stops it with mktemp's reason, and nothing is left.
# Nothing of DIR is unpacked or run before all of this holds, in this order:
#   - with --key, DIR has a SHA256SUMS.asc; with --unsigned, DIR has no
#     signature at all (a signed folder is refused: check it with --key);
#   - every entry of DIR is a regular file, copied into the run's folder:
#     only the copies are checked and used from here on, so that nothing
#     swapped in DIR afterwards is taken;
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
#     link that stays inside its folder segundos-VERSION (.ci/release/tar-members.py,
#     which reads the tarball without unpacking it): a device, a FIFO, an
#     absolute link or one that leaves the folder is refused, and named.
# The first process of the rebuild's namespaces (unshare) starts only then.
# Someone else is a subordinate id of the caller's: the first range of
# /etc/subuid and of /etc/subgid for the caller's name or uid, whose first
# id is taken as both inside and outside (newuidmap, newgidmap); as root,
# which may write any map, the first id past every range of those files,
# past login.defs' SUB_UID_MAX and SUB_GID_MAX (where useradd hands ranges
# out) and past every id of /etc/passwd and /etc/group, so that no account
# and no user's range holds it. No account is looked up or added. A user
# namespace maps the caller to root and that id to itself, and nothing
# else; in it, with mount, PID, UTS, IPC and network namespaces of its own
# (no network but a loopback left down), the caller's side of the rebuild
# runs as that namespace's root (.ci/rebuild-inside.sh, whose header says
# what it checks and how), and all of the other user's under that id.
# Two runs side by side share the id where they share a caller, and neither
# reaches the other's: each run's PID namespace holds all of its processes
# (its /proc shows no other), the other user's folders are reached only
# through mounts of the run's own (the run's folder on the machine is the
# caller's, 0700), its /tmp, /var/tmp, /dev/shm and /run are its own, and
# so are its IPC and network (abstract sockets); only the kernel's keyring
# of that id is shared, which no build uses. So no lock keeps them apart,
# and no slice of the range is taken for each. Each run
# holds a lock (flock) on its folder's record, "UID GID" (the other user's
# ids), for as long as any process of it is left but the other user's;
# at the end, on any exit, INT, TERM or HUP, the namespaces end (their
# first process, told by TERM, ends every process in them, and with the
# last one go every mount made in them), and once the lock is free the
# run's folder is removed, from inside a user namespace of the same map
# where the other user's files are left. The namespaces end, too, when
# this script is killed outright (unshare takes KILL as its parent dies,
# setpriv --pdeathsig, and its child TERM). A run killed outright leaves
# its folder: the next run in the same TMPDIR removes each folder of the
# caller's whose lock no process holds, and says so, and names each one it
# leaves alone (the folder of a run still going, or one it cannot tell).
# Needs gpgv, flock, Debian's python3, unshare, newuidmap and newgidmap (but
# as root), setpriv, chroot and disorderfs (FUSE: /dev/fuse); the kernel
# must let an ordinary user make a user namespace.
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
caller=$(id -u)

# TMPDIR, once every link on its way is the caller's or root's, and every
# folder on the way to where it leads the caller's or root's, and writable
# by others only with the sticky bit.
tmpdir=${TMPDIR:-/tmp}
[[ $tmpdir == /* ]] || fail "TMPDIR $tmpdir: not an absolute path: refused"
path=''
IFS=/ read -ra parts <<<"$tmpdir"
for part in "${parts[@]}"; do
  [[ -n $part ]] || continue
  path+=/$part
  if [[ -L $path ]]; then
    owner=$(stat -c %u -- "$path")
    [[ $owner == "$caller" || $owner == 0 ]] ||
      fail "TMPDIR $tmpdir: $path is a symbolic link (to $(readlink -- "$path")) of uid $owner," \
        "neither yours (uid $caller) nor root's: refused"
  fi
done
resolved=$(realpath -e -- "$tmpdir" 2>/dev/null) || fail "TMPDIR $tmpdir: no such folder: refused"
[[ -d $resolved ]] || fail "TMPDIR $tmpdir: not a folder: refused"
path=$resolved
while :; do
  read -r owner mode < <(stat -c '%u %a' -- "$path")
  [[ $owner == "$caller" || $owner == 0 ]] ||
    fail "TMPDIR $tmpdir: $path is owned by uid $owner, neither yours (uid $caller) nor root's: refused"
  ((!(8#$mode & 8#022) || (8#$mode & 8#1000))) ||
    fail "TMPDIR $tmpdir: $path may be written by others (mode $mode, no sticky bit): refused"
  [[ $path != / ]] || break
  path=$(dirname -- "$path")
done
tmpdir=$resolved

work='' lock_fd='' go='' waiter='' other_uid='' other_gid=''

# Runs the command $3... in a new user namespace that maps the caller to
# root and uid $1 and gid $2 each to itself, and waits for it. Its first
# process waits on a FIFO until the maps are written; where they cannot
# be, it says so, and its status is 1.
in_user_namespace() {
  local uid=$1 gid=$2 fifo=$work/go i map status=0
  shift 2
  rm -f "$fifo"
  mkfifo -m 0600 "$fifo"
  unshare --user -- bash -c 'read -r _ <"$0" && exec "$@"' "$fifo" "$@" &
  waiter=$!
  exec {go}<>"$fifo"
  for ((i = 0; i < 200; i++)); do
    [[ $(readlink "/proc/$waiter/ns/user" 2>/dev/null) == "$(readlink /proc/self/ns/user)" ]] || break
    sleep 0.05
  done
  if ((caller == 0)); then
    # Each map in one write, as the kernel takes it.
    printf -v map '0 0 1\n%s %s 1' "$uid" "$uid"
    dd of="/proc/$waiter/uid_map" bs=4096 status=none <<<"$map" &&
      printf -v map '0 0 1\n%s %s 1' "$gid" "$gid" &&
      dd of="/proc/$waiter/gid_map" bs=4096 status=none <<<"$map"
  else
    newuidmap "$waiter" 0 "$caller" 1 "$uid" "$uid" 1 && newgidmap "$waiter" 0 "$(id -g)" 1 "$gid" "$gid" 1
  fi || {
    echo "rebuild.sh: no user namespace with uid $uid and gid $gid could be made (above)" >&2
    kill -KILL "$waiter" 2>/dev/null
    status=1
  }
  ((status)) || echo go >&"$go"
  wait "$waiter" || ((status)) || status=$?
  waiter=''
  exec {go}<&-
  go=''
  return "$status"
}

# Removes the run's folder $1, whose other user had uid $2 and gid $3: from
# a user namespace that maps them where files of theirs are left.
remove_folder() {
  rm -rf --one-file-system -- "$1" 2>/dev/null
  [[ -e $1 ]] || return 0
  local work=$1
  in_user_namespace "$2" "$3" rm -rf --one-file-system -- "$1"
}

cleanup() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  # The namespaces' first process takes TERM from unshare once it is gone.
  if [[ -n $waiter ]]; then
    kill -KILL "$waiter" 2>/dev/null
    wait "$waiter" 2>/dev/null
  fi
  [[ -z $go ]] || exec {go}<&-
  if [[ -n $work ]]; then
    [[ -z $lock_fd ]] || exec {lock_fd}<&-
    if [[ -f $work/run ]] && ! flock -w 120 "$work/run" true; then
      echo "rebuild.sh: $work: the rebuild's processes still there after 120 s: left" >&2
    elif [[ -n $other_uid ]]; then
      remove_folder "$work" "$other_uid" "$other_gid"
    else
      rm -rf --one-file-system -- "$work"
    fi
  fi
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

# Every file of DIR, copied into the run's own folder; only the copies are used.
work=$(mktemp -d "$tmpdir/segundos-rebuild.XXXXXX") || fail "TMPDIR $tmpdir: no folder could be made in it: refused"
dir=$work/checked/files
mkdir -m 0700 "$work/checked" "$dir" "$work/checked/gpgv"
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
  if ! said=$(gpgv --homedir "$work/checked/gpgv" --status-fd 1 --keyring "$keyring" "$dir/$1" "$dir/$2" 2>&1) ||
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
(cd "$dir" && "$top/.ci/release/tar-members.py" "$tarball" "${tarball%.tar.gz}") ||
  fail "$given/$tarball: the members above refused; nothing of it unpacked"
echo "$tarball: regular files, folders and links inside ${tarball%.tar.gz} only"

# The first id of the caller's first range in the subordinate id file $1.
first_subordinate() {
  awk -F: -v name="$(id -un)" -v uid="$caller" \
    '($1 == name || $1 == uid) && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ && $3 > 0 { print $2; exit }' "$1" 2>/dev/null
}
other_uid=$(first_subordinate /etc/subuid)
other_gid=$(first_subordinate /etc/subgid)
if [[ -z $other_uid || -z $other_gid ]]; then
  ((caller == 0)) || fail "no range of subordinate ids for $(id -un) (uid $caller) in /etc/subuid and" \
    "/etc/subgid, for the other user of the rebuild: root gives one (usermod --add-subuids FIRST-LAST" \
    "--add-subgids FIRST-LAST)"
  other_uid=$({
    awk -F: 'NF == 3 && $3 > 0 { print $2 + $3 - 1 }' /etc/subuid /etc/subgid 2>/dev/null
    awk -F: '{ print $3 }' /etc/passwd /etc/group
    awk '$1 == "SUB_UID_MAX" || $1 == "SUB_GID_MAX" { print $2 }' /etc/login.defs 2>/dev/null
    echo 600100000
  } | awk '$1 ~ /^[0-9]+$/ && $1 + 0 > max { max = $1 + 0 } END { printf "%d\n", max + 1 }')
  other_gid=$other_uid
fi

# What a run killed outright left in this TMPDIR: a folder of the caller's
# whose record's lock no process holds.
for old in "$tmpdir"/segundos-rebuild.*; do
  [[ $old != "$work" && -d $old && ! -L $old && -f $old/run && ! -L $old/run ]] || continue
  [[ $(stat -c %u -- "$old") == "$caller" ]] || continue
  read -r old_uid old_gid _ <"$old/run" || true
  if ! [[ $old_uid =~ ^[0-9]+$ && $old_gid =~ ^[0-9]+$ ]]; then
    echo "rebuild.sh: $old: not a folder of a run this script can tell: left alone" >&2
  elif flock -n "$old/run" true; then
    echo "rebuild.sh: $old: left by a rebuild killed outright (no process holds its lock): removed" >&2
    remove_folder "$old" "$old_uid" "$old_gid" || echo "rebuild.sh: $old: could not be removed (above)" >&2
  else
    echo "rebuild.sh: $old: the folder of a rebuild still running (its lock held): left alone" >&2
  fi
done

# The record, locked before it takes its name: a run that finds it unlocked
# finds a run that is over.
printf '%s %s\n' "$other_uid" "$other_gid" >"$work/record"
exec {lock_fd}<"$work/record"
flock -n "$lock_fd"
mv "$work/record" "$work/run"
# The namespaces' first process is told TERM once unshare is gone, and
# unshare is KILLed once this script is gone, however it ends.
in_user_namespace "$other_uid" "$other_gid" setpriv --pdeathsig KILL \
  unshare --mount --pid --fork --kill-child=TERM --mount-proc --uts --ipc --net -- \
  "$top/.ci/rebuild-inside.sh" "$work" "$other_uid" "$other_gid" "$tarball" "$lock_fd"

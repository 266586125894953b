#!/usr/bin/env bash
# rebuild-inside.sh WORK UID GID TARBALL LOCK_FD: the rebuild of
# .ci/rebuild.sh, which runs it as the first process of its namespaces
# (user, mount, PID, UTS, IPC, network), as that user namespace's root (the
# caller of rebuild.sh), once DIR's copies in WORK/checked/files are checked.
# UID and GID are the other user's, mapped to themselves; TARBALL is the
# checked source tarball's name; LOCK_FD is the descriptor of the run's
# lock, which no process of the other user's gets. In order:
#   1. the source tarball is unpacked by that user (tar --no-same-owner
#      --no-same-permissions) inside an unrelated git repository, before
#      anything else of it runs;
#   2. packaging/release.sh --no-test from a clone of this tree's last
#      commit (git clone --no-hardlinks: the clone is given to that user,
#      and a hard link would give it the tree's own object files), run by
#      that user with umask 002, another time zone, locale
#      (pt_BR.UTF-8, compiled here by localedef into the run's folder and
#      found through LOCPATH; the machine's locales are left alone) and
#      host name (rebuilder.invalid), on a file system that lists folders in
#      another order (disorderfs); its TMPDIR is a folder of that user's
#      inside the same disorderfs view, so that a release.sh that builds in
#      a private folder under TMPDIR builds there too, in the shuffled order.
#      Every file it leaves is compared with DIR's, byte for byte (the tests
#      ran when DIR was made, and the bytes do not depend on them), but for
#      the signatures, SHA256SUMS.asc and the source tarball's .asc: the
#      rebuild is not signed, and a signature holds the time it was made, so
#      those two are left out, and named;
#   3. that user builds, tests and packages the unpacked tarball with the
#      release workflow and packages the other release presets: every
#      package must be DIR's, byte for byte.
# The other user's folders are WORK/other (0700, that user's; WORK is the
# caller's, 0700). Each of its commands runs in a mount namespace of its own
# (this script again, with --other) under a root of its own: a tmpfs of this
# namespace's root, with every folder of the machine's / bound into it but
# /tmp, which is WORK/other, /run, an empty tmpfs (with /run/lock), /var/tmp,
# a folder of WORK/other, and /dev/shm, a tmpfs; so that it reaches its
# folders through nothing of the caller's, writes in no temporary folder of
# the machine's, and packaging/release.sh finds every folder above its DIR
# and TMPDIR its own or root's. There it runs with PATH, HOME
# (/tmp/home), TMPDIR, LOCPATH, TZ, LANG, LC_ALL and SEGUNDOS_STRICT=1 only,
# through setpriv (--clear-groups); the disorderfs view, where it is used,
# is mounted there too (run by this namespace's root, as seen from that
# root), and unmounted (retried for 30 s while busy, then lazily, which is
# said) once every process of that user is ended (KILL). This namespace's root
# copies what it compares out of those folders into WORK/root (0700), only
# regular files reached through no link: a symbolic link or anything else
# where a file is expected is refused, and named. Where a file differs,
# diffoscope (where it is installed) shows how, run by that user over
# copies of both files in a folder of its own.
# A signed release's .rpms carry their signature inside; the rebuild's carry
# none. Each is compared with its signature taken off a copy (rpmsign
# --delsign): where that gives the unsigned bytes, byte for byte; where not
# (rpm 4.18 leaves the signature header without the room the signature took
# from it, and writes into the lead the architecture of this machine), the
# lead rpmsign --addsign kept and all that follows the signature header (the
# header its digests and signature are made over, and the payload), byte for
# byte, with the digests of both checked by rpmkeys. The rebuild's checksums
# are compared with DIR's, the checksum of each signed .rpm read as that of
# its unsigned bytes.
# On any exit, INT, TERM or HUP, every other process of the PID namespace
# is killed (KILL, again every 0.1 s until none is left; those still there
# after 10 s are named), then WORK/other and WORK/root are removed; the
# mounts go with the namespaces' last process.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."

# --other WORK UID GID VIEW FOLDER TMP COMMAND...: COMMAND run by the other
# user in FOLDER with TMPDIR TMP (both as that user sees them), under its
# own root, on the disorderfs view of /tmp/tree at /tmp/view where VIEW is
# "view" ("-": none).
if [[ ${1-} == --other ]]; then
  work=$2 uid=$3 gid=$4 view=$5 folder=$6 tmp=$7
  shift 7
  root=$work/chroot
  # chroot is in sbin, which a user's PATH may lack; the builds keep PATH.
  chroot=$(PATH=$PATH:/usr/sbin:/sbin command -v chroot) || { echo "rebuild-inside.sh: no chroot" >&2; exit 1; }
  mount -t tmpfs -o mode=0755 tmpfs "$root"
  for entry in /*; do
    name=${entry#/}
    if [[ -L $entry ]]; then
      ln -s -- "$(readlink -- "$entry")" "$root/$name"
    elif [[ -d $entry ]]; then
      mkdir -- "$root/$name"
      case $name in
        tmp) mount --rbind "$work/other" "$root/tmp" ;;
        run) mount -t tmpfs -o mode=0755 tmpfs "$root/run" && mkdir -m 1777 "$root/run/lock" ;;
        *) mount --rbind -- "$entry" "$root/$name" ;;
      esac
    fi
  done
  mount --rbind "$work/other/var-tmp" "$root/var/tmp"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  [[ $view == - ]] || "$chroot" "$root" disorderfs --shuffle-dirents=yes --multi-user=yes /tmp/tree /tmp/view >/dev/null
  status=0
  "$chroot" "$root" setpriv --reuid="$uid" --regid="$gid" --clear-groups --reset-env \
    env -C "$folder" PATH="$PATH" HOME=/tmp/home TMPDIR="$tmp" LOCPATH=/tmp/locale:/usr/lib/locale \
    SEGUNDOS_STRICT=1 TZ=America/Sao_Paulo LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 \
    bash -c 'umask 002 && "$@"' bash "$@" || status=$?
  # Whatever that user left running, before its view goes.
  for ((i = 0; i < 100; i++)); do
    pids=$(ps -e -o pid=,ruid=,euid= | awk -v uid="$uid" '$2 == uid || $3 == uid { print $1 }')
    [[ -n $pids ]] || break
    # shellcheck disable=SC2086 # one word for each process
    kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
  if [[ $view != - ]]; then
    for ((i = 0; i < 60; i++)); do
      umount "$root/tmp/view" 2>/dev/null && break
      sleep 0.5
    done
    if ((i == 60)); then
      echo "rebuild.sh: $root/tmp/view still busy after 30 s: unmounted lazily (umount -l)" >&2
      umount -l "$root/tmp/view"
    fi
  fi
  exit "$status"
fi

work=$1 user=$2 group=$3 tarball=$4 lock_fd=$5
dir=$work/checked/files
other=$work/other
running=''

# Kills every other process of this PID namespace, whose first process this
# is, until none is left; names those still there after 10 s.
end_all() {
  local i entry left
  for ((i = 0; i < 100; i++)); do
    left=()
    for entry in /proc/[0-9]*; do
      [[ $entry == /proc/$$ ]] || left+=("${entry#/proc/}")
    done
    ((${#left[@]})) || return 0
    kill -KILL -1 2>/dev/null
    wait 2>/dev/null
    sleep 0.1
  done
  echo "rebuild.sh: processes still there after 10 s, KILL sent every 0.1 s:" "${left[@]}" >&2
  return 1
}

cleanup() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  end_all
  rm -rf --one-file-system "$other" "$work/root" "$work/chroot"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs the command $3... as the other user, in folder $1 (as seen from
# WORK/other), with TMPDIR $2 (likewise), without and with the view
# ("-" or "view"), in the background, so that a signal ends it at once.
as_other() {
  local folder=$1 tmp=$2 view=$3 status=0
  shift 3
  unshare --mount -- "$0" --other "$work" "$user" "$group" "$view" "/tmp${folder#"$other"}" "/tmp${tmp#"$other"}" \
    "$@" {lock_fd}<&- &
  running=$!
  wait "$running" || status=$?
  running=''
  return "$status"
}

# Copies the files $3... of the other user's folder $1 into the folder $2
# of this namespace's root: each must be a regular file, reached through no
# symbolic link.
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
  folder=$(mktemp -d "$other/diff.XXXXXX")
  mkdir "$folder/release" "$folder/rebuild"
  cp -- "$1" "$folder/release/$name"
  cp -- "$2" "$folder/rebuild/$name"
  chown -R "$user:$group" "$folder"
  as_other "$folder" "$other/home/tmp" - diffoscope "release/$name" "rebuild/$name" >&2 || true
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

hostname rebuilder.invalid
# Every folder of the other user's is made before it runs anything; the
# root's own, $work/root, holds what is compared. The disorderfs view is of
# $other/tree, which holds the clone and the release's TMPDIR; the checked
# tarball is in a folder of root's, which that user can read and not change.
mkdir -m 0700 "$other" "$other/home" "$other/home/tmp" "$other/var-tmp" "$other/tree" "$other/tree/src" \
  "$other/tree/tmp" "$other/out" "$other/repo" "$work/root" "$work/chroot"
mkdir "$other/view" "$other/locale" "$other/source"
localedef -i pt_BR -c -f UTF-8 "$other/locale/pt_BR.UTF-8"
git clone -q --no-hardlinks . "$other/tree/src"
git -C "$other/repo" init -q
GIT_COMMITTER_DATE=@1000000000 git -C "$other/repo" -c user.name=other -c user.email=other@invalid \
  commit -q --allow-empty -m "another project"
cp -- "$dir/$tarball" "$other/source/source.tar.gz"
chmod 0644 "$other/source/source.tar.gz"
chown -R "$user:$group" "$other/home" "$other/var-tmp" "$other/tree" "$other/out" "$other/repo" "$other/view"
chown "$user:$group" "$other"
echo "### $tarball unpacked by uid $user"
as_other "$other/repo" "$other/home/tmp" - tar -xzf /tmp/source/source.tar.gz --no-same-owner --no-same-permissions
echo "### packaging/release.sh --no-test as uid $user, umask 002, another time zone, locale, host name," \
  "on disorderfs, with TMPDIR on it too"
as_other "$other/view/src" "$other/view/tmp" view packaging/release.sh --no-test /tmp/out
mapfile -t names < <(find "$dir" -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort)
mapfile -t files < <(printf '%s\n' "${names[@]}" | grep -vxF -e SHA256SUMS.asc -e "$tarball.asc")
take "$other/out" "$work/root/release" "${files[@]}"
cmp <(printf '%s\n' "${files[@]}") <(find "$other/out" -mindepth 1 ! -type d -printf '%P\n' | LC_ALL=C sort) ||
  { echo "rebuild.sh: the rebuild left other files" >&2; exit 1; }
(cd "$dir" && same_as_release "$work/root/release" "${files[@]}")
for name in SHA256SUMS.asc "$tarball.asc"; do
  [[ ! -e $dir/$name ]] || echo "$name: a signature, which holds the time it was made: left out"
done

echo "### the source tarball, unpacked inside another git repository, built by uid $user"
sources=$other/repo/${tarball%.tar.gz}
as_other "$sources" "$other/home/tmp" - packaging/workflow.sh release
mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p' | grep -vx release-source)
for preset in "${presets[@]}"; do
  as_other "$sources" "$other/home/tmp" - packaging/workflow.sh --no-test "$preset" >/dev/null
done
for package in "$sources"/build-release*/segundos[-_]*.{deb,rpm,tar.gz,zip,msi}; do
  take "$(dirname "$package")" "$work/root/from-tarball" "$(basename "$package")"
done
packages=()
for package in "$dir"/*.deb "$dir"/*.rpm "$dir"/segundos-*-linux-*.tar.gz "$dir"/segundos-*-windows-*.{zip,msi}; do
  packages+=("$(basename "$package")")
done
(cd "$dir" && same_as_release "$work/root/from-tarball" "${packages[@]}")
echo "rebuild.sh: every file the same"

#!/usr/bin/env bash
# rebuild.sh DIR: the release assets in DIR, made by packaging/release.sh,
# are made again by someone else, and every file must come out the same:
#   1. packaging/release.sh --no-test from a clone in another folder, run by
#      another user (nobody) with umask 002, another time zone, locale and
#      host name, on a file system that lists folders in another order
#      (disorderfs); every file it leaves is compared with DIR's, byte for
#      byte (the tests ran when DIR was made, and the bytes do not depend on
#      them), and DIR must have no other file but a signed release's
#      signatures, SHA256SUMS.asc and the source tarball's .asc: the rebuild
#      is not signed, and a signature holds the time it was made, so those
#      two are left out, and named;
#   2. the source tarball of DIR unpacked inside an unrelated git repository
#      and owned by that user, who builds, tests and packages it with the
#      release workflow and packages the other release presets: every
#      package must be DIR's, byte for byte.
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
# setpriv, unshare and disorderfs.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
dir=$(realpath "$1")
user=65534

work=$(mktemp -d /var/tmp/segundos-rebuild.XXXXXX)
view=$work/view
cleanup() {
  mountpoint -q "$view" && fusermount -u "$view"
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

# Runs the command $2... as the other user, in folder $1, in a new UTS
# namespace with another host name.
as_other() {
  local folder=$1
  shift
  unshare --uts sh -c 'hostname rebuilder.invalid && exec "$@"' sh \
    setpriv --reuid=$user --regid=$user --clear-groups --reset-env \
    env -C "$folder" PATH="$PATH" HOME="$work/home" SEGUNDOS_STRICT=1 \
      TZ=America/Sao_Paulo LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 \
      bash -c 'umask 002 && "$@"' bash "$@"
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
  cp "$1" "$work/unsigned.rpm"
  rpmsign --delsign "$work/unsigned.rpm" >/dev/null
  ! rpm_signed "$work/unsigned.rpm" || { echo "rpmsign --delsign left a signature"; return 1; }
  if cmp -s "$work/unsigned.rpm" "$2"; then
    echo "signed; with its signature taken off (rpmsign --delsign), the same"
  elif rpmkeys --checksig "$work/unsigned.rpm" "$2" >/dev/null &&
    cmp -s <(head -c 96 "$1") <(head -c 96 "$2") &&
    cmp -s <(rpm_after_signature "$work/unsigned.rpm") <(rpm_after_signature "$2"); then
    echo "signed; with its signature taken off (rpmsign --delsign), $(stat -c %s "$work/unsigned.rpm") bytes" \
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
mkdir "$work/home" "$work/src" "$work/out" "$view"
git clone -q . "$work/src"
chown -R $user:$user "$work/home" "$work/src" "$work/out"
disorderfs --shuffle-dirents=yes --multi-user=yes "$work/src" "$view" >/dev/null
echo "### packaging/release.sh --no-test as $(id -nu $user), umask 002, another time zone, locale, host name, on disorderfs"
as_other "$view" packaging/release.sh --no-test "$work/out"
tarball=$(cd "$dir" && echo segundos-+([0-9.]).tar.gz)
signatures=()
for signature in SHA256SUMS.asc "$tarball.asc"; do
  [[ ! -e $dir/$signature ]] || signatures+=("$signature")
done
mapfile -t files < <(cd "$dir" && find . -type f -printf '%P\n' | grep -vxF -e SHA256SUMS.asc -e "$tarball.asc" |
  LC_ALL=C sort)
cmp <(printf '%s\n' "${files[@]}") <(cd "$work/out" && find . -type f -printf '%P\n' | LC_ALL=C sort) ||
  { echo "rebuild.sh: the rebuild left other files" >&2; exit 1; }
(cd "$dir" && same_as_release "$work/out" "${files[@]}")
for signature in "${signatures[@]}"; do
  echo "$signature: a signature, which holds the time it was made: left out"
done
fusermount -u "$view"

echo "### the source tarball, unpacked inside another git repository, built by $(id -nu $user)"
mkdir "$work/repo"
git -C "$work/repo" init -q
GIT_COMMITTER_DATE=@1000000000 git -C "$work/repo" -c user.name=other -c user.email=other@invalid \
  commit -q --allow-empty -m "another project"
tar -xzf "$dir/$tarball" -C "$work/repo"
chown -R $user:$user "$work/repo"
sources=$work/repo/${tarball%.tar.gz}
as_other "$sources" packaging/workflow.sh release
mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p' | grep -vx release-source)
for preset in "${presets[@]}"; do
  as_other "$sources" packaging/workflow.sh --no-test "$preset" >/dev/null
done
mkdir "$work/from-tarball"
cp "$sources"/build-release*/segundos[-_]*.{deb,rpm,tar.gz,zip} "$work/from-tarball/"
packages=()
for package in "$dir"/*.deb "$dir"/*.rpm "$dir"/segundos-*-linux-*.tar.gz "$dir"/segundos-*-windows-*.zip; do
  packages+=("$(basename "$package")")
done
(cd "$dir" && same_as_release "$work/from-tarball" "${packages[@]}")
echo "rebuild.sh: every file the same"

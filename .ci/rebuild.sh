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

# Compares the files $2... in folder $1 with those of DIR.
same_as_release() {
  local from=$1 file differ=0
  shift
  for file in "$@"; do
    if cmp -s "$dir/$file" "$from/$file"; then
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
as_other "$sources" cmake --workflow --preset release
mapfile -t presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p' | grep -vx release-source)
for preset in "${presets[@]}"; do
  as_other "$sources" sh -c "cmake --preset $preset && cmake --build --preset $preset && cpack --preset $preset" >/dev/null
done
mkdir "$work/from-tarball"
cp "$sources"/build-release*/segundos[-_]*.{deb,tar.gz,zip} "$work/from-tarball/"
packages=()
for package in "$dir"/*.deb "$dir"/segundos-*-linux-*.tar.gz "$dir"/segundos-*-windows-*.zip; do
  packages+=("$(basename "$package")")
done
(cd "$dir" && same_as_release "$work/from-tarball" "${packages[@]}")
echo "rebuild.sh: every file the same"

#!/usr/bin/env bash
# rebuild-refusals.sh DIR KEYRING: .ci/rebuild.sh refuses each planted fault
# of a release folder before anything of it is unpacked or run. DIR is a
# release folder packaging/release.sh made with --sign, KEYRING its key as
# `gpg --export` writes it. Each case is a copy of DIR with one fault:
#   - the source tarball repacked (.ci/release/plant-member.py) with a character
#     device 1,3, an absolute symbolic link, a ".." link, a link that
#     leaves the tarball's folder through another link, or a hard link out
#     of it; or with an extra
#     .deb that SHA256SUMS does not list; each folder's checksums made again
#     and signed again by a key made here for the check, so that the planted
#     fault is all that is wrong;
#   - SHA256SUMS with one byte changed after DIR's signature; a folder
#     signed by the check's key, checked against KEYRING;
#   - a copy of DIR checked with --unsigned; DIR without its signatures checked with
#     --key.
# Each must exit 1 with its refusal (the file and the reason). rebuild.sh
# runs with a TMPDIR of the case's own and, first on PATH, an unshare that
# only says it was reached and fails: the rebuild's namespaces, where it
# unpacks and runs anything, start with unshare, so a refusal reached
# there came before any unpacking or process of the rebuild's user. A case,
# the check's own folder with no fault (its tarball with symbolic and hard
# links that stay inside its folder), must get past every check and stop
# only there, which proves the planted folders are good but for their
# fault. That folder is refused, too, with a TMPDIR that does not exist, or
# that others may write without the sticky bit; as root, with a TMPDIR that
# is a symbolic link of another uid's (chown -h, to an id of no account's);
# as another user, with a TMPDIR of the caller's that it may not write
# (0500), which mktemp refuses. After each case, the TMPDIR it gave
# rebuild.sh is as before (empty, or missing), and no device node is
# anywhere in the check's folder. The check's folder and its GNUPGHOME go on
# any exit, the GNUPGHOME's agent ended first (.ci/release/gnupg-end.py). Needs no
# root; needs gpg and Debian's python3.
set -euo pipefail
shopt -s extglob
(($# == 2)) || { echo "usage: .ci/rebuild-refusals.sh DIR KEYRING" >&2; exit 2; }
cd "$(dirname "$0")/.."
release=$(realpath -e -- "$1") || { echo "rebuild-refusals.sh: $1: no such folder" >&2; exit 2; }
keyring=$(realpath -e -- "$2") || { echo "rebuild-refusals.sh: $2: no such file" >&2; exit 2; }
tarball=$(cd "$release" && echo segundos-+([0-9]).+([0-9]).+([0-9]).tar.gz)
[[ -f $release/$tarball && -f $release/SHA256SUMS.asc ]] ||
  { echo "rebuild-refusals.sh: $release: not a signed release folder with one source tarball" >&2; exit 2; }
top=${tarball%.tar.gz}

tmp=$(mktemp -d)
gnupghome=$tmp/gnupg
cleanup() {
  .ci/release/gnupg-end.py "$gnupghome"
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 0700 "$gnupghome"
GNUPGHOME=$gnupghome gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'rebuild-refusals check <check@segundos.invalid>' ed25519 sign never 2>/dev/null
GNUPGHOME=$gnupghome gpg --batch --export >"$tmp/check-key.gpg"

# Writes SHA256SUMS and each .sha256 of folder $1 again from its files, and
# signs SHA256SUMS and the source tarball with the check's key.
sign_again() {
  local name
  (
    cd "$1"
    mapfile -t names < <(awk '{ print $2 }' SHA256SUMS)
    sha256sum "${names[@]}" >SHA256SUMS
    for name in "${names[@]}"; do
      [[ ! -e $name.sha256 ]] || sha256sum "$name" >"$name.sha256"
    done
    for name in SHA256SUMS "$tarball"; do
      GNUPGHOME=$gnupghome gpg --batch --yes --armor --detach-sign --output "$name.asc" "$name"
    done
  )
}

# Makes the folder of case $1: a copy of DIR whose source tarball has, after
# its own members, the members $2... (KIND NAME VALUE, .ci/release/plant-member.py),
# signed again by the check's key.
plant() {
  local folder=$tmp/$1
  shift
  cp -a "$release" "$folder"
  if (($#)); then .ci/release/plant-member.py "$release/$tarball" "$folder/$tarball" "$@"; fi
  sign_again "$folder"
}

plant device chr "$top/dev-null" 1,3
plant absolute-link sym "$top/passwd" /etc/passwd
plant dotdot-link sym "$top/up" ../../..
plant through-link sym "$top/here" . sym "$top/out" here/..
plant hard-link hard "$top/shadow" ../../etc/shadow
# Links that stay inside the folder, which rebuild.sh takes.
plant good sym "$top/inside" src/segundos.cpp sym "$top/up-and-in" ../"$top"/src hard "$top/same" "$top/CMakeLists.txt"
cp -a "$tmp/good" "$tmp/unlisted"
cp "$release/$(cd "$release" && echo segundos_*_amd64.deb)" "$tmp/unlisted/segundos_9.9.9_amd64.deb"
cp -a "$release" "$tmp/changed-byte"
first=$(head -c 1 "$tmp/changed-byte/SHA256SUMS")
[[ $first == 0 ]] && new=1 || new=0
printf '%s' "$new" | dd of="$tmp/changed-byte/SHA256SUMS" bs=1 count=1 conv=notrunc status=none
cp -a "$release" "$tmp/signed"
cp -a "$release" "$tmp/unsigned"
rm "$tmp/unsigned/SHA256SUMS.asc" "$tmp/unsigned/$tarball.asc"

# The unshare rebuild.sh meets first once DIR's checks are passed.
mkdir "$tmp/path"
printf '#!/bin/sh\necho "unshare: reached, once every check had passed" >&2\nexit 1\n' >"$tmp/path/unshare"
chmod 0755 "$tmp/path/unshare"
reached="unshare: reached, once every check had passed"

# TMPDIRs rebuild.sh must refuse, for the good folder.
mkdir -m 0777 "$tmp/writable"
mkdir "$tmp/target"
ln -s "$tmp/target" "$tmp/link"
mkdir -m 0500 "$tmp/unwritable"

# case | how rebuild.sh is run (ours: the check's key, given: KEYRING) | its
# TMPDIR (-: a new folder of the case's own) | what it must say
cases=$(
  cat <<CASES
device|--key ours|-|$tarball: '$top/dev-null': a character device 1,3, not a regular file, a folder or a link: refused
absolute-link|--key ours|-|$tarball: '$top/passwd': a symbolic link to the absolute path '/etc/passwd': refused
dotdot-link|--key ours|-|$tarball: '$top/up': a symbolic link to '../../..', which leaves the tarball's folder $top: refused
through-link|--key ours|-|$tarball: '$top/out': a symbolic link to 'here/..', which leaves the tarball's folder $top: refused
hard-link|--key ours|-|$tarball: '$top/shadow': a hard link to '../../etc/shadow', not a regular file met before it: refused
unlisted|--key ours|-|$tmp/unlisted/segundos_9.9.9_amd64.deb: not listed in SHA256SUMS
changed-byte|--key given|-|$tmp/changed-byte/SHA256SUMS.asc: not a good signature of SHA256SUMS by a key of $keyring (gpgv)
good|--key given|-|$tmp/good/SHA256SUMS.asc: not a good signature of SHA256SUMS by a key of $keyring (gpgv)
unsigned|--key given|-|$tmp/unsigned/SHA256SUMS.asc: missing: DIR is not signed; for a folder release.sh made without --sign, use --unsigned: refused
signed|--unsigned|-|$tmp/signed/SHA256SUMS.asc: DIR is signed: check it with --key KEYRING
good|--key ours|$tmp/missing|TMPDIR $tmp/missing: no such folder: refused
good|--key ours|$tmp/writable|TMPDIR $tmp/writable: $tmp/writable may be written by others (mode 777, no sticky bit): refused
good|--key ours|-|$reached
CASES
)
if (($(id -u) == 0)); then
  # An id of no account: past every id of /etc/passwd below nobody.
  stranger=$(awk -F: '$3 + 0 < 65534 && $3 + 0 > max { max = $3 + 0 } END { print max + 1 }' /etc/passwd)
  chown -h "$stranger" "$tmp/link"
  cases+=$'\n'"good|--key ours|$tmp/link|TMPDIR $tmp/link: $tmp/link is a symbolic link (to $tmp/target) of uid $stranger, neither yours (uid 0) nor root's: refused"
else
  cases+=$'\n'"good|--key ours|$tmp/unwritable|mktemp: failed to create directory via template '$tmp/unwritable/segundos-rebuild.XXXXXX': Permission denied"
fi

# What folder $1 holds, if it is there.
entries() { [[ ! -e $1 ]] || find "$1" -mindepth 1 -printf '%P\n' | LC_ALL=C sort; }

failed=0
while IFS='|' read -r case how rowtmp expected; do
  case $how in
    '--key ours') options=(--key "$tmp/check-key.gpg") ;;
    '--key given') options=(--key "$keyring") ;;
    --unsigned) options=(--unsigned) ;;
  esac
  [[ $rowtmp != - ]] || rowtmp=$(mktemp -d "$tmp/tmpdir.XXXXXX")
  before=$(entries "$rowtmp")
  status=0
  env TMPDIR="$rowtmp" PATH="$tmp/path:$PATH" LC_ALL=C .ci/rebuild.sh "${options[@]}" "$tmp/$case" >"$tmp/said" 2>&1 ||
    status=$?
  wrong=()
  ((status == 1)) || wrong+=("exit status $status, not 1")
  grep -qF -- "$expected" "$tmp/said" || wrong+=("no \"$expected\"")
  left=$(entries "$rowtmp")
  [[ $left == "$before" ]] || wrong+=("left in its TMPDIR: $(comm -13 <(echo "$before") <(echo "$left") | xargs)")
  devices=$(find "$tmp" -path "$gnupghome" -prune -o \( -type b -o -type c \) -print)
  [[ -z $devices ]] || wrong+=("a device node made: $devices")
  if ((${#wrong[@]})); then
    failed=1
    echo "FAIL $case ($how, TMPDIR $rowtmp): $(IFS=';' && echo "${wrong[*]}"); rebuild.sh said:" >&2
    sed 's/^/  /' "$tmp/said" >&2
  else
    echo "ok   $case ($how): $(grep -F -- "$expected" "$tmp/said" | head -n 1)"
  fi
  [[ $rowtmp != "$tmp"/tmpdir.* ]] || rm -rf "$rowtmp"
done <<<"$cases"
((failed == 0)) || { echo "rebuild-refusals.sh: a planted fault was not refused as it should be" >&2; exit 1; }
echo "rebuild-refusals.sh: every planted fault refused before anything was unpacked or run"

#!/usr/bin/env bash
# repository.sh KEY RELEASE_DIR OLD_DIR: packaging/repository.sh proven on
# this machine alone, with no system made and no network, in a work folder
# (mktemp -d) removed at the end with every gpg-agent started in it.
# RELEASE_DIR is a release folder signed by KEY, a secret key of GNUPGHOME;
# OLD_DIR holds an older version's .debs (1.0.0's: it has no .rpm). First a
# next version's x86_64 .rpm is made in a scratch clone of this commit
# (`release` preset, signed by KEY), for the RPM upgrade. Then:
#   refusals  the script stops, names the fault and leaves no OUT for a
#             folder of two versions, no key, another key, an unsigned .rpm,
#             a URL that is not http(s):// or file:///, an asset named other
#             than its header, an OUT that exists; and for what is not the
#             key's: a hand-made .deb alone in a folder, or with a SHA256SUMS
#             of its own but no signature, a .deb that a signed SHA256SUMS
#             does not list, a SHA256SUMS changed under its signature or
#             signed by another key, and OLD_DIR's .deb with a byte changed
#             (it is taken only with the SHA-256 that
#             packaging/SHA256SUMS-1.0.0 lists, as the repositories below
#             show); the folders of the other refusals, and the next
#             version's, are signed by KEY as release.sh signs;
#   swaps     a release's .deb replaced by a hand-made one in its folder, by
#             a wrapper on PATH, while the script checks its copy
#             (sha256sum) and once it has (dpkg-deb): the script goes on, and
#             publishes the bytes of the release, not the planted ones;
#   bytes     OLD_DIR's .deb is in the repository as it is; the same
#             folders and key give the same files but for the
#             signatures, and a pool file is the same in every OUT;
#   apt       with a state folder of its own (-o Dir=): apt-get update
#             verifies InRelease, apt-cache policy segundos:ARCH gives the
#             release's version for each architecture of packaging/cpus, and
#             apt-get download the release's bytes; apt-get refuses, with
#             status 100, another key, an edited InRelease, no signature, a
#             changed Packages (its by-hash copies too) and a changed .deb;
#   dnf       (--installroot, its own -c and reposdir) and zypper (--root):
#             the key imported with rpm --import, the release installed,
#             rpm -V clean, the program run, then the upgrade to the next
#             version; each refuses another key, an edited repomd.xml, no
#             repomd.xml.asc, a changed primary.xml.gz, a changed .rpm and
#             an unsigned .rpm, and installs nothing.
# Needs no root: an ordinary user runs apt, dnf, zypper and rpm --root in a
# user namespace of its own where it is root (unshare --map-root-user), as
# they refuse to install otherwise and rpm -V checks that the files are
# root's; the roots and states are folders of the work folder, its own.
# Every check is run; the failed ones are named at the end, and fail it.
set -euo pipefail
shopt -s extglob
umask 022
(($# == 3)) || { echo "usage: .ci/repository.sh KEY RELEASE_DIR OLD_DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
here=$PWD
key=$1
new=$(cd "$2" && pwd)
old=$(cd "$3" && pwd)
expected=$here/tests/output-123456
mapfile -t arches < <(packaging/cpus.sh debian)
arch_options=()
for arch in "${arches[@]}"; do arch_options+=(-o "APT::Architectures::=$arch"); done

work=$(mktemp -d)
# The agents that gpg, dnf and zypper start for a home in the work folder.
stop_agents() {
  local home
  while read -r home; do
    [[ $home == "$work"/* ]] && gpgconf --homedir "$home" --kill all 2>/dev/null || true
  done < <(ps -eo args= | awk '$1 ~ /gpg-agent$/ { for (i = 2; i < NF; i++) if ($i == "--homedir") print $(i + 1) }')
}
# At the end, every gpg home made in the work folder, with its socket folder.
cleanup() {
  local home
  stop_agents
  while read -r home; do
    gpgconf --homedir "$home" --kill all 2>/dev/null || true
    gpgconf --homedir "$home" --remove-socketdir 2>/dev/null || true
  done < <(find "$work" \( -name pubring.kbx -o -name pubring.gpg -o -name trustdb.gpg \) -printf '%h\n' 2>/dev/null | sort -u)
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
# apt (apt-key), dnf (librepo) and zypper make gpg homes of their own (in
# TMPDIR, /tmp/tmpdir.*, /var/tmp/zypp.*) and remove them, but not the socket
# folders gpg made for them in /run/user/UID/gnupg: they run in a mount
# namespace whose /run/user (where the machine has one) is a folder of the
# work folder, gone with it. For an ordinary user (as_admin), that is in its
# user namespace, where it is root: UID 0 there.
as_admin=()
((EUID == 0)) || as_admin=(unshare --user --map-root-user --)
mkdir -m 700 "$work/run-user" "$work/run-user/$EUID"
((EUID == 0)) || mkdir -m 700 "$work/run-user/0"
own_run_user() {
  "${as_admin[@]}" unshare --mount --propagation private -- \
    sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh "$work/run-user" "$@"
}

failed=()
ok() { echo "### ok: $*"; }
bad() { echo "### FAILED: $*"; failed+=("$*"); }
read -r old_version version < <(.ci/release/deb-versions.py "$old" "$new") || exit 1
repo() { packaging/repository.sh --sign "$key" "$@"; }
# signed DIR: DIR's SHA256SUMS of every file in it, signed by the key, as
# packaging/release.sh --sign makes them.
signed() {
  (cd "$1" && sha256sum -- * >SHA256SUMS &&
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output SHA256SUMS.asc SHA256SUMS)
}

# The next version, made from this commit in a scratch clone.
start=$SECONDS
git clone -q "$here" "$work/next-src"
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
(
  cd "$work/next-src"
  this=$(sed -n 's/^project(segundos VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
  [[ $this == "$version" ]] || { echo "repository.sh: this commit is $this, $new is $version" >&2; exit 1; }
  sed -i "s/^project(segundos VERSION $version /project(segundos VERSION $next /" CMakeLists.txt
  sed -i "s/^## \\[Unreleased\\]\$/&\\n\\n## [$next] - $(date -u +%F)\\n\\n### Changed\\n\\n- Made only to prove an upgrade./" CHANGELOG.md
  git -c user.name=CI -c user.email=ci@segundos.invalid commit -q -am "$next, to prove an upgrade"
  { cmake --preset release && cmake --build --preset release && cpack --preset release; } >"$work/next.log" 2>&1 ||
    { tail -n 30 "$work/next.log"; exit 1; }
)
mkdir "$work/next"
cp "$work/next-src/build-release/segundos-$next-1.x86_64.rpm" "$work/next/"
rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" \
  "$work/next/segundos-$next-1.x86_64.rpm" </dev/null >/dev/null
signed "$work/next"
echo "### the next version, $next: $((SECONDS - start)) s"

# Another key, for the refusals.
other=$work/other-gnupg
mkdir -m 700 "$other"
GNUPGHOME=$other gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'not segundos <other@segundos.invalid>' ed25519 sign never 2>/dev/null
other_key=$(GNUPGHOME=$other gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
GNUPGHOME=$other gpg --batch --export "$other_key" >"$work/other.gpg"

# One bit changed in the middle of the file $1: its byte there, read by od,
# written back by dd in place.
flip_byte() {
  local at byte
  at=$(($(stat -c %s "$1") >> 1))
  byte=$(od -An -tu1 -j "$at" -N 1 "$1" | tr -d ' ')
  [[ -n $byte ]] || { echo "repository.sh: $1 has no byte $at" >&2; return 1; }
  # shellcheck disable=SC2059 # the format is the byte, in octal
  printf "\\$(printf %03o $((byte ^ 1)))" | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}
# handmade VERSION OUT: a package segundos VERSION for amd64 with a postinst
# of its own, not made by the release, written to OUT.
handmade() {
  local tree
  tree=$(mktemp -d)
  mkdir -p "$tree/DEBIAN" "$tree/usr/bin"
  printf 'Package: segundos\nVersion: %s\nArchitecture: amd64\nMaintainer: nobody <nobody@segundos.invalid>\nDescription: not the release\n' \
    "$1" >"$tree/DEBIAN/control"
  printf '#!/bin/sh\necho "a postinst the release does not have"\n' >"$tree/DEBIAN/postinst"
  printf '#!/bin/sh\necho planted\n' >"$tree/usr/bin/segundos"
  chmod 755 "$tree/DEBIAN/postinst" "$tree/usr/bin/segundos"
  dpkg-deb --root-owner-group --build "$tree" "$2" >/dev/null
  rm -rf "$tree"
}

echo "### refusals of packaging/repository.sh"
start=$SECONDS
mkdir "$work/bad" "$work/bad/two" "$work/bad/renamed" "$work/bad/unsigned" "$work/bad/exists" \
  "$work/bad/lone" "$work/bad/own-sums" "$work/bad/changed-old"
cp "$new/segundos_${version}_amd64.deb" "$old/segundos_${old_version}_amd64.deb" "$work/bad/two/"
cp "$new/segundos_${version}_amd64.deb" "$work/bad/renamed/segundos_${version}_arm64.deb"
cp "$new/segundos-$version-1.x86_64.rpm" "$work/bad/unsigned/"
rpmsign --delsign "$work/bad/unsigned/segundos-$version-1.x86_64.rpm" >/dev/null
for folder in two renamed unsigned; do signed "$work/bad/$folder"; done
handmade "$version" "$work/handmade.deb"
# A hand-made .deb alone, and with a SHA256SUMS of its own.
cp "$work/handmade.deb" "$work/bad/lone/segundos_${version}_amd64.deb"
cp "$work/handmade.deb" "$work/bad/own-sums/segundos_${version}_amd64.deb"
(cd "$work/bad/own-sums" && sha256sum segundos_*.deb >SHA256SUMS)
# The release with a .deb its SHA256SUMS does not list, named as its header.
cp -a "$new" "$work/bad/unlisted"
handmade "$version-1" "$work/bad/unlisted/segundos_${version}-1_amd64.deb"
# The release's amd64 .deb replaced by the hand-made one and listed in its
# SHA256SUMS, under the release's signature and under another key's.
cp -a "$new" "$work/bad/bad-signature"
cp "$work/handmade.deb" "$work/bad/bad-signature/segundos_${version}_amd64.deb"
(
  cd "$work/bad/bad-signature"
  sed -i "s/^[0-9a-f]*  segundos_${version}_amd64.deb\$/$(sha256sum segundos_"${version}"_amd64.deb | cut -d ' ' -f 1)  segundos_${version}_amd64.deb/" SHA256SUMS
)
cmp -s "$new/SHA256SUMS" "$work/bad/bad-signature/SHA256SUMS" && bad "the SHA256SUMS for the bad signature was not changed"
cp -a "$work/bad/bad-signature" "$work/bad/other-signer"
GNUPGHOME=$other gpg --batch --yes --armor --detach-sign --output "$work/bad/other-signer/SHA256SUMS.asc" \
  "$work/bad/other-signer/SHA256SUMS"
# OLD_DIR's .deb with one bit changed.
cp "$old/segundos_${old_version}_amd64.deb" "$work/bad/changed-old/"
flip_byte "$work/bad/changed-old/segundos_${old_version}_amd64.deb"
#  name|what the message says|GNUPGHOME|key|URL|release folders
refusals=(
  "two versions|holds assets of two versions|$GNUPGHOME|$key|file:///srv|$work/bad/two"
  "no key|has no secret key|$GNUPGHOME|0123456789ABCDEF0123456789ABCDEF01234567|file:///srv|$new"
  "another key|is not a signature by the key|$other|$other_key|file:///srv|$new"
  "unsigned .rpm|is not signed by the key|$GNUPGHOME|$key|file:///srv|$work/bad/unsigned"
  "ftp URL|is not an http://, https:// or file:/// address|$GNUPGHOME|$key|ftp://example.org/segundos|$new"
  "relative file URL|is not an http://, https:// or file:/// address|$GNUPGHOME|$key|file:srv|$new"
  "renamed asset|but its header makes it segundos_${version}_amd64.deb|$GNUPGHOME|$key|file:///srv|$work/bad/renamed"
  "OUT exists|exists: give a new folder|$GNUPGHOME|$key|file:///srv|$new"
  "lone hand-made .deb|lone has no SHA256SUMS and SHA256SUMS.asc, so nothing in it is signed by the key $key, and segundos_${version}_amd64.deb is not a file of a version released before signing|$GNUPGHOME|$key|file:///srv|$work/bad/lone"
  "SHA256SUMS not signed|own-sums has no SHA256SUMS.asc, so nothing in it is signed by the key $key, and segundos_${version}_amd64.deb is not a file of a version released before signing|$GNUPGHOME|$key|file:///srv|$work/bad/own-sums"
  "unlisted .deb|unlisted/segundos_${version}-1_amd64.deb is not in $work/bad/unlisted/SHA256SUMS|$GNUPGHOME|$key|file:///srv|$work/bad/unlisted"
  "bad signature|bad-signature/SHA256SUMS.asc is not a signature by the key $key|$GNUPGHOME|$key|file:///srv|$work/bad/bad-signature"
  "signed by another key|other-signer/SHA256SUMS.asc is not a signature by the key $key|$GNUPGHOME|$key|file:///srv|$work/bad/other-signer"
  "changed $old_version .deb|changed-old/segundos_${old_version}_amd64.deb is not the file of $old_version that packaging/SHA256SUMS-$old_version lists|$GNUPGHOME|$key|file:///srv|$work/bad/changed-old"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r name message home key_given url folders <<<"$refusal"
  out=$work/bad/out-${name//[^A-Za-z0-9.]/-}
  [[ $name == "OUT exists" ]] && out=$work/bad/exists
  status=0
  GNUPGHOME=$home packaging/repository.sh --sign "$key_given" --url "$url" "$out" "$folders" \
    >/dev/null 2>"$work/bad/err" || status=$?
  echo "  $name: exit $status: $(tail -n 1 "$work/bad/err")"
  left=$(find "$work/bad" -maxdepth 1 -name '.repository.*')
  if ((status != 1)) || ! grep -qF -- "$message" "$work/bad/err"; then
    made=
    [[ $name != "OUT exists" && -e $out ]] && made=", and it made $out"
    bad "repository.sh given $name: exit $status, and no \"$message\"$made"
  elif [[ $name != "OUT exists" && -e $out ]] || [[ -n $left ]]; then
    bad "repository.sh given $name left $out ${left}"
  fi
done
[[ -d $work/bad/exists && -z $(ls -A "$work/bad/exists") ]] || bad "repository.sh changed the OUT that existed"
ok "refusals: $((SECONDS - start)) s"

# For each TOOL, a wrapper on PATH that, the first time it runs, puts the
# hand-made .deb in the place of the release's amd64 .deb in the folder
# given to the script, then runs TOOL.
echo "### a .deb swapped in its folder while packaging/repository.sh runs"
start=$SECONDS
target=segundos_${version}_amd64.deb
for tool in sha256sum dpkg-deb; do
  swap=$work/swap/$tool
  mkdir -p "$swap/bin"
  cp -a "$new" "$swap/release"
  cp "$work/handmade.deb" "$swap/planted.deb"
  cat >"$swap/bin/$tool" <<EOF
#!/bin/sh
if [ ! -e '$swap/swapped' ]; then
  mv -f '$swap/planted.deb' '$swap/release/$target' && : >'$swap/swapped'
fi
exec '$(command -v "$tool")' "\$@"
EOF
  chmod 755 "$swap/bin/$tool"
  status=0
  PATH=$swap/bin:$PATH repo --url file:///srv "$swap/out" "$swap/release" >/dev/null 2>"$swap/err" || status=$?
  echo "  swapped at $tool: exit $status: $(tail -n 1 "$swap/err")"
  if [[ ! -e $swap/swapped ]] || ! cmp -s "$swap/release/$target" "$work/handmade.deb"; then
    bad "swapped at $tool: the wrapper did not swap $target"
  elif ((status != 0)); then
    bad "swapped at $tool: exit $status, not 0: what it checked was read from the release folder, not from a copy made before"
  elif ! cmp -s "$swap/out/apt/pool/main/s/segundos/$target" "$new/$target"; then
    bad "swapped at $tool: the repository holds the planted $target, not the one checked"
  else
    ok "swapped at $tool: the repository holds the release's $target, checked, not the planted one"
  fi
done
ok "swaps: $((SECONDS - start)) s"

echo "### the repositories"
srv=$work/srv
url=file://$srv
start=$SECONDS
repo --url "$url" "$work/a" "$old" "$new"
repo --url "$url" "$work/a2" "$old" "$new"
repo --url "$url" "$work/b" "$old" "$new" "$work/next"
echo "### made three: $((SECONDS - start)) s"
if cmp -s "$work/a/apt/pool/main/s/segundos/segundos_${old_version}_amd64.deb" "$old/segundos_${old_version}_amd64.deb"; then
  ok "OLD_DIR's lone .deb, as packaging/SHA256SUMS-$old_version lists it, is in the repository"
else
  bad "OLD_DIR's segundos_${old_version}_amd64.deb is not in the repository as it is"
fi
signatures='apt/dists/stable/InRelease|apt/dists/stable/Release.gpg|rpm/repodata/repomd.xml.asc'
if diff -r "$work/a" "$work/a2" | grep -vE "^diff -r .*/($signatures) " | grep -q .; then
  diff -r "$work/a" "$work/a2" | head -n 20
  bad "the same folders and key gave other bytes"
else
  ok "made again, the same bytes but for the signatures"
fi
while read -r file; do
  cmp -s "$work/a/$file" "$work/b/$file" || bad "$file differs from one repository to the next"
done < <(cd "$work/a" && find apt/pool rpm -name '*.deb' -o -name '*.rpm')
ok "the pool files of the first repository are those of the second"
mv "$work/a" "$srv"

# apt, with a state of its own under $1; the sources are those of the
# repository at $2, the keyring $3.
apt_state() {
  local state=$1
  mkdir -p "$state"/etc/apt/{sources.list.d,keyrings,apt.conf.d,preferences.d,trusted.gpg.d} \
    "$state"/var/lib/apt/lists/partial "$state"/var/cache/apt/archives/partial "$state"/var/lib/dpkg "$state/dl"
  : >"$state/var/lib/dpkg/status"
  cp "$3" "$state/etc/apt/keyrings/segundos.gpg"
  sed -e "s|^URIs: .*|URIs: file://$2/apt|" -e "s|^Signed-By: .*|Signed-By: $state/etc/apt/keyrings/segundos.gpg|" \
    "$2/apt/segundos.sources" >"$state/etc/apt/sources.list.d/segundos.sources"
}
apt_in() {
  local state=$1 tool=$2
  shift 2
  own_run_user "$tool" -o Dir="$state/" -o Dir::State::status="$state/var/lib/dpkg/status" \
    -o APT::Architecture=amd64 "${arch_options[@]}" -o APT::Sandbox::User=root \
    -o Debug::NoLocking=1 -o Acquire::Languages=none "$@"
}

echo "### apt"
start=$SECONDS
state=$work/apt/good
apt_state "$state" "$srv" "$srv/apt/segundos.gpg"
if apt_in "$state" apt-get update >"$work/apt.log" 2>&1 && ls "$state"/var/lib/apt/lists/*_InRelease >/dev/null 2>&1 &&
  ! grep -q '^[WE]:' "$work/apt.log"; then
  ok "apt-get update verified InRelease"
else
  cat "$work/apt.log"
  bad "apt-get update of the repository"
fi
for arch in "${arches[@]}"; do
  policy=$(apt_in "$state" apt-cache policy "segundos:$arch")
  if grep -qx "  Candidate: $version" <<<"$policy"; then
    echo "  segundos:$arch: candidate $version; in the version table: $(grep -E '^ +(\*\*\* )?[0-9]+\.[0-9]+\.[0-9]+ ' <<<"$policy" | awk '{ print $(NF - 1) }' | paste -sd ' ')"
  else
    echo "$policy"
    bad "apt-cache policy segundos:$arch has no candidate $version"
  fi
  if (cd "$state/dl" && apt_in "$state" apt-get download -q "segundos:$arch=$version" >/dev/null 2>&1) &&
    cmp -s "$state/dl/segundos_${version}_$arch.deb" "$new/segundos_${version}_$arch.deb"; then
    :
  else
    bad "apt-get download segundos:$arch=$version did not give the release's bytes"
  fi
done
policy=$(apt_in "$state" apt-cache policy segundos:amd64)
grep -qE "^ +$old_version " <<<"$policy" || bad "apt-cache policy segundos:amd64 lists no $old_version"
ok "apt-get download gave the release's .deb of each architecture"

# A copy of the repository, to be changed, for the refusal named $1.
tampered() {
  rm -rf "$work/t/${1// /-}"
  mkdir -p "$work/t"
  cp -a "$srv" "$work/t/${1// /-}"
}
index=apt/dists/stable/main/binary-amd64
# apt_refuses NAME KEYRING update|download: apt-get on the copy for NAME,
# with the keyring KEYRING, must exit 100.
apt_refuses() {
  local name=$1 keyring=$2 status=0
  shift 2
  state=$work/apt/${name// /-}
  apt_state "$state" "$work/t/${name// /-}" "$keyring"
  if [[ $1 == download ]]; then
    apt_in "$state" apt-get update -q >/dev/null 2>&1 || bad "apt-get update before the download of $name"
    (cd "$state/dl" && apt_in "$state" apt-get download -q "segundos:amd64=$version") >"$work/apt.log" 2>&1 || status=$?
  else
    apt_in "$state" apt-get update -q >"$work/apt.log" 2>&1 || status=$?
  fi
  echo "  $name: exit $status: $(grep -E '^(E|W):' "$work/apt.log" | head -n 2 | paste -sd ' ')"
  ((status == 100)) || { cat "$work/apt.log"; bad "apt given $name: exit $status, not 100"; }
}
tampered "another key"
apt_refuses "another key" "$work/other.gpg" update
tampered "edited InRelease"
sed -i 's/^Label: segundos$/Label: segundoz/' "$work/t/edited-InRelease/apt/dists/stable/InRelease"
apt_refuses "edited InRelease" "$srv/apt/segundos.gpg" update
tampered "no signature"
rm "$work/t/no-signature/apt/dists/stable/InRelease" "$work/t/no-signature/apt/dists/stable/Release.gpg"
apt_refuses "no signature" "$srv/apt/segundos.gpg" update
tampered "changed Packages"
(
  cd "$work/t/changed-Packages/$index"
  declare -A hash=()
  for file in Packages Packages.gz Packages.xz; do hash[$file]=$(sha256sum "$file" | cut -d ' ' -f 1); done
  sed -i "s/^Version: $version\$/Version: $version.1/" Packages
  gzip -9 -n -c Packages >Packages.gz
  xz -9 -T1 -c Packages >Packages.xz
  for file in Packages Packages.gz Packages.xz; do cp "$file" "by-hash/SHA256/${hash[$file]}"; done
)
apt_refuses "changed Packages" "$srv/apt/segundos.gpg" update
tampered "changed .deb"
flip_byte "$work/t/changed-.deb/apt/pool/main/s/segundos/segundos_${version}_amd64.deb"
apt_refuses "changed .deb" "$srv/apt/segundos.gpg" download
ok "apt: $((SECONDS - start)) s"

# dnf and zypper, each run in a root of its own, $root, under
# $work/roots/NAME, with the key $2 imported as an administrator would.
rpm_root() {
  root=$work/roots/$1
  rm -rf "$root"
  mkdir -p "$root/etc/yum.repos.d" "$root/log"
  "${as_admin[@]}" rpm --root "$root" --import "$2"
}
repo_file() {
  sed "s|$url|file://$1|" "$1/rpm/segundos.repo"
}
dnf_in() {
  local root=$1
  shift
  cat >"$root/dnf.conf" <<EOF
[main]
reposdir=$root/etc/yum.repos.d
cachedir=/var/cache/dnf
logdir=$root/log
skip_if_unavailable=False
install_weak_deps=False
EOF
  own_run_user dnf -c "$root/dnf.conf" --installroot "$root" --releasever 12 -y "$@"
}
zypper_in() {
  local root=$1
  shift
  own_run_user zypper --root "$root" --non-interactive "$@"
}
# installed ROOT: the version of segundos there, or nothing.
installed() {
  if "${as_admin[@]}" rpm --root "$1" -q segundos >/dev/null 2>&1; then
    "${as_admin[@]}" rpm --root "$1" -q --qf '%{VERSION}' segundos
  fi
}
# rpm_install TOOL: installs segundos into $root with dnf or zypper from the
# repository its segundos.repo names, what it says in $work/TOOL.log; its
# status is the tool's.
rpm_install() {
  local tool=$1 status=0
  if [[ $tool == dnf ]]; then
    dnf_in "$root" install segundos >"$work/$tool.log" 2>&1 || status=$?
  else
    { zypper_in "$root" addrepo "$root/etc/yum.repos.d/segundos.repo" &&
      zypper_in "$root" install segundos; } >"$work/$tool.log" 2>&1 || status=$?
  fi
  stop_agents
  return "$status"
}
rpm_good() {
  local tool=$1 status=0
  rpm_root "$tool-good" "$srv/rpm/repodata/repomd.xml.key"
  repo_file "$srv" >"$root/etc/yum.repos.d/segundos.repo"
  rpm_install "$tool" || status=$?
  if ((status == 0)) && [[ $(installed "$root") == "$version" ]] && "${as_admin[@]}" rpm --root "$root" -V segundos &&
    .ci/lib/check-program.sh "$root/usr/bin/segundos" >/dev/null; then
    ok "$tool installed $version, rpm -V clean, the program gives the bytes of $expected"
  else
    tail -n 20 "$work/$tool.log"
    bad "$tool install from the repository: exit $status, installed '$(installed "$root")'"
  fi
}
rpm_upgrade() {
  local tool=$1 status=0
  if [[ $tool == dnf ]]; then
    dnf_in "$root" --refresh upgrade >"$work/$tool.log" 2>&1 || status=$?
  else
    { zypper_in "$root" refresh && zypper_in "$root" update; } >"$work/$tool.log" 2>&1 || status=$?
  fi
  stop_agents
  if ((status == 0)) && [[ $(installed "$root") == "$next" ]] && "${as_admin[@]}" rpm --root "$root" -V segundos; then
    ok "$tool upgraded $version to $next, rpm -V clean"
  else
    tail -n 20 "$work/$tool.log"
    bad "$tool upgrade to $next: exit $status, installed '$(installed "$root")'"
  fi
}
rpm_refuses() {
  local tool=$1 name=$2 status=0
  rpm_root "$tool-${name// /-}" "$srv/rpm/repodata/repomd.xml.key"
  repo_file "$work/t/${name// /-}" >"$root/etc/yum.repos.d/segundos.repo"
  rpm_install "$tool" || status=$?
  echo "  $tool, $name: exit $status: $(grep -iE 'error|fail|not ok|signature|mismatch|abort' "$work/$tool.log" | head -n 2 | paste -sd ' ')"
  if ((status == 0)) || [[ -n $(installed "$root") ]]; then
    tail -n 20 "$work/$tool.log"
    bad "$tool given $name: exit $status, installed '$(installed "$root")'"
  fi
}

echo "### RPM"
start=$SECONDS
repodata=rpm/repodata
tampered "another key"
GNUPGHOME=$other gpg --batch --yes --armor --detach-sign --output "$work/t/another-key/$repodata/repomd.xml.asc" \
  "$work/t/another-key/$repodata/repomd.xml"
tampered "edited repomd.xml"
sed -i 's|<revision>\([0-9]*\)</revision>|<revision>1\1</revision>|' "$work/t/edited-repomd.xml/$repodata/repomd.xml"
tampered "no repomd.xml.asc"
rm "$work/t/no-repomd.xml.asc/$repodata/repomd.xml.asc"
tampered "changed primary.xml.gz"
primary=("$work/t/changed-primary.xml.gz/$repodata/"*-primary.xml.gz)
gzip -dc "${primary[0]}" | sed 's|<summary>|<summary>changed |' | gzip -9 -n >"$work/primary.xml.gz"
mv "$work/primary.xml.gz" "${primary[0]}"
tampered "changed .rpm"
flip_byte "$work/t/changed-.rpm/rpm/segundos-$version-1.x86_64.rpm"
# Metadata made again and signed by the key, for a package with no signature.
tampered "unsigned .rpm"
(
  cd "$work/t/unsigned-.rpm/rpm"
  rpmsign --delsign "segundos-$version-1.x86_64.rpm" >/dev/null
  rm -r repodata
  createrepo_c --quiet --no-database . >/dev/null
  gpg --batch --yes --local-user "$key" --armor --detach-sign --output repodata/repomd.xml.asc repodata/repomd.xml
  cp "$srv/$repodata/repomd.xml.key" repodata/
)
for tool in dnf zypper; do
  tool_start=$SECONDS
  rpm_good "$tool"
  mv "$srv" "$work/a"
  mv "$work/b" "$srv"
  rpm_upgrade "$tool"
  mv "$srv" "$work/b"
  mv "$work/a" "$srv"
  for name in "another key" "edited repomd.xml" "no repomd.xml.asc" "changed primary.xml.gz" "changed .rpm" "unsigned .rpm"; do
    rpm_refuses "$tool" "$name"
  done
  ok "$tool: $((SECONDS - tool_start)) s"
done
ok "RPM: $((SECONDS - start)) s"

if ((${#failed[@]})); then
  echo "repository.sh: ${#failed[@]} failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "repository.sh: every check passed, in $SECONDS s"

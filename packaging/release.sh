#!/usr/bin/env bash
# release.sh [--no-test] [--sign KEY] [--sign-windows CERT
#            [--sign-windows-password-file FILE] | --attach-windows-signatures
#            REQUEST] DIR
#
# Makes every release asset of the last commit (HEAD) from a fresh configure
# of each release workflow preset (every workflow preset whose name starts
# with "release": Linux on each CPU of packaging/cpus, Windows, the source
# tarball), each in an empty build folder and tested as its workflow says
# (packaging/workflow.sh), and leaves in DIR:
#   every asset and its .sha256;
#   SHA256SUMS, the checksums of every asset (sha256sum -c SHA256SUMS);
#   toolchain.txt, the versions of what made them;
#   with --sign, SHA256SUMS.asc and segundos-VERSION.tar.gz.asc;
#   with --sign-windows, the zip's segundos.exe (and the .msi) signed.
# --no-test runs each workflow's configure, build and package steps but not
# its tests, for a rebuild that only compares bytes.
#
# Everything is made in a private folder of its own, 0700, which mktemp -d
# makes in $TMPDIR (/tmp where it is unset; a rebuild puts it on a
# disorderfs view by setting TMPDIR to a folder of that view), outside DIR
# and out of reach of any other account: a clean clone of HEAD (no file of
# the tree that git does not track, no git configuration of the tree's),
# the builds in that clone's build folders, their temporary folder, and the
# staged files. The tree's own build folders are neither read nor removed.
# There, in this order: the .rpms are signed (--sign); the checksums are
# computed, each .sha256 and SHA256SUMS, from the staged bytes; the
# programs' hardening is checked, .ci/release/hardening.py's table for each CPU over
# the clone's build folders and the staged assets, with or without --sign
# and --no-test; toolchain.txt is written;
# SHA256SUMS and the source tarball are signed (--sign). Only then are the
# files moved into DIR, which is never read back. The private folder goes
# at the end, however the release ends.
#
# DIR is refused, with the folder and the reason, unless it is new, or an
# empty folder of the caller's that neither group nor others may write; and
# unless every folder above it that exists (and above $TMPDIR) is the
# caller's or root's and writable by neither group nor others, or has the
# sticky bit. A symbolic link in the path is followed only where it is the
# caller's or root's; DIR itself a link is refused. A DIR it makes is 0700
# until the files are in, then 0755.
#
# The builds run with this environment only: PATH, HOME, TERM,
# SEGUNDOS_GRACE (how long a level of in-group.sh waits for its groups to
# end, which changes no byte), and what this script sets (the umask, TZ,
# the locale, TMPDIR, SEGUNDOS_STRICT=1, and no git configuration but the
# clone's), so that the same commit and
# toolchain give the same bytes for whoever runs it, wherever. Every other
# variable is dropped, and each one that a build is known to read
# (CXXFLAGS, LDFLAGS, CC, CXX, CMAKE_*, LD_*, GCC_*, CPATH, MAKEFLAGS,
# SOURCE_DATE_EPOCH, SEGUNDOS_*, WINE*, QEMU_*..., the list below) is named
# on stderr: a packager's own flags belong to the plain build. GNUPGHOME,
# GPG_TTY and the display's variables are kept for the signing, not given
# to the builds. Each configure gets SEGUNDOS_HARDENING_REQUIRED=ON: a
# hardening flag that .ci/release/hardening.py expects and the compiler refuses
# stops it.
#
# It refuses, before any build: a CMakeUserPresets.json in the tree (it
# would add release presets of its own); changes to tracked files that are
# not committed; a version with no CHANGELOG.md entry, or one that
# packaging/releases records at another commit than this one; a machine
# without wixl, msibuild or faketime, which the Windows installer (.msi) of
# release-windows needs. Two workflows
# that make an asset of the same name stop it, and so does an asset whose
# name holds another version than project(VERSION).
# --sign KEY (a key id or fingerprint of a secret key of the user's gpg)
# signs every .rpm with it (rpmsign, the signature inside the package) before
# the checksums are computed, so that each .rpm's .sha256 and SHA256SUMS hold
# the bytes published; then SHA256SUMS and the source tarball with gpg:
# armoured detached signatures, written after SHA256SUMS and so not in it.
# The signatures hold the time they were made and differ from run to run;
# every other file is the same bytes as without --sign, and a signed .rpm is
# the unsigned one but for its signature header. The key is tried before any
# build: no secret key, or one gpg cannot sign with, stops it at once, and so
# does a missing rpmsign.
# --sign-windows CERT (a PKCS#12 code-signing certificate and its key, a
# .p12 or .pfx file) signs the Windows program with Authenticode
# (osslsigncode) in the package step: segundos.exe as staged, before the zip
# (and the .msi) packs it, and the .msi once built, so that the checksums
# are those of the signed bytes. Each signature is dated SOURCE_DATE_EPOCH
# (the commit's time), with no timestamp server: the same commit and key give
# the same bytes. CERT's password is the first line of the file FILE of
# --sign-windows-password-file, or else the value of the environment
# variable SEGUNDOS_SIGN_WINDOWS_PASSWORD (never both; neither: CERT has
# none); never an argument of a command. CERT is tried before any build
# (packaging/authenticode.py check): a file that is no PKCS#12 certificate,
# a wrong password, a certificate expired or not yet valid, one that is not
# for code signing, one without its key, or a missing osslsigncode or
# openssl stops it at once, naming the reason. The bytes checked, and the
# password, are copied into the private folder (0600), which the package
# step is given as SEGUNDOS_AUTHENTICODE (packaging/authenticode.cmake).
# --attach-windows-signatures REQUEST, for a rebuild of a signed release:
# REQUEST/signatures/ holds the signatures taken off the published files
# (packaging/authenticode.py signatures), each put on the file of its name
# instead of signing it, before it is packed; a file of the same bytes then
# comes out as the published one.
# On INT, TERM, HUP or any error it first ends the build or test running
# (its process group, packaging/in-group.sh), then removes the private
# folder, what it put in DIR, and DIR and its parents if it made them.
set -euo pipefail
shopt -s extglob
umask 022
export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
# No release is made past a test skipped for want of a tool.
export SEGUNDOS_STRICT=1
# git reads no configuration but the repository's own.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

usage() {
  echo "usage: packaging/release.sh [--no-test] [--sign KEY] [--sign-windows CERT" \
    "[--sign-windows-password-file FILE] | --attach-windows-signatures REQUEST] DIR" >&2
  exit 2
}
refuse() { echo "release.sh: $*" >&2; exit 1; }

# The environment: what the builds take, and what the signing takes; every
# other variable is dropped, and named where CMake, CTest, CPack, the
# compilers, the linkers, make, git, python, qemu, Wine, rpm, dpkg, tar,
# gzip, zip or the tests read it.
build_names=(PATH HOME TERM TZ LC_ALL LANG LANGUAGE SEGUNDOS_STRICT SEGUNDOS_GRACE GIT_CONFIG_NOSYSTEM GIT_CONFIG_GLOBAL TMPDIR)
sign_names=(GNUPGHOME GPG_TTY DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS SEGUNDOS_SIGN_WINDOWS_PASSWORD)
read_by_builds='^(CC|CXX|CPP|C?XX_?FLAGS|CFLAGS|CPPFLAGS|LDFLAGS|LDLIBS|ASM.*|RC|RCFLAGS|FC|FFLAGS|OBJC.*|AR|AS|NM|LD|RANLIB|STRIP|OBJCOPY|OBJDUMP|READELF'
read_by_builds+='|CMAKE_.*|CTEST_.*|CPACK_.*|.+_ROOT|GCC_.*|COLLECT_.*|COMPILER_PATH|LIBRARY_PATH|CPATH|C_INCLUDE_PATH|CPLUS_INCLUDE_PATH'
read_by_builds+='|DEPENDENCIES_OUTPUT|SUNPRO_DEPENDENCIES|LD_.*|DESTDIR|MAKEFLAGS|MFLAGS|MAKELEVEL|MAKEFILES|GNUMAKEFLAGS|NINJA_.*|VERBOSE'
read_by_builds+='|SOURCE_DATE_EPOCH|CCACHE_.*|DISTCC_.*|PKG_CONFIG.*|QEMU_.*|WINE.*|PYTHON.*|SEGUNDOS_.*|GIT_.*|RPM.*|DEB_.*|DPKG_.*'
read_by_builds+='|TAR_OPTIONS|GZIP|XZ_.*|ZIPOPT|ZIP|INCLUDE|LIB|LIBPATH|TMP|TEMP|LC_.*)$'
# PWD, OLDPWD and SHLVL are the shell's own, which it keeps up to date.
kept=" ${build_names[*]} ${sign_names[*]} PWD OLDPWD SHLVL "
for name in $(compgen -e); do
  [[ $kept != *" $name "* ]] || continue
  [[ ! $name =~ $read_by_builds ]] ||
    echo "release.sh: $name dropped: the release builds take from the environment only PATH, HOME and TERM" \
      "(a packager's own flags and tools belong to the plain build)" >&2
  # A variable bash holds read-only stays in this script, never in a build.
  unset "$name" 2>/dev/null || true
done
unset name kept read_by_builds

steps=()
key=
certificate=
password_file=
signatures=
while (($#)); do
  case $1 in
    --no-test) steps=(--no-test) ;;
    --sign)
      (($# >= 2)) && [[ -n $2 ]] || usage
      key=$2
      shift
      ;;
    --sign-windows)
      (($# >= 2)) && [[ -n $2 ]] || usage
      certificate=$(realpath -e -- "$2" 2>/dev/null) || refuse "--sign-windows $2: no such file"
      shift
      ;;
    --sign-windows-password-file)
      (($# >= 2)) && [[ -n $2 ]] || usage
      password_file=$(realpath -e -- "$2" 2>/dev/null) || refuse "--sign-windows-password-file $2: no such file"
      shift
      ;;
    --attach-windows-signatures)
      (($# >= 2)) && [[ -n $2 ]] || usage
      signatures=$(realpath -e -- "$2" 2>/dev/null) || refuse "--attach-windows-signatures $2: no such folder"
      shift
      ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
(($# == 1)) && [[ -n $1 ]] || usage
[[ -z $password_file || -n $certificate ]] || usage
[[ -z $certificate || -z $signatures ]] || usage

# The key signs at the end, after the long builds: try it first.
if [[ -n $key ]]; then
  for tool in gpg rpmsign; do
    command -v $tool >/dev/null || refuse "--sign needs $tool, which is not installed"
  done
  if ! gpg --batch --list-secret-keys -- "$key" >/dev/null 2>&1; then
    refuse "gpg has no secret key $key (gpg --list-secret-keys lists those it has)"
  fi
  if ! gpg --batch --yes --detach-sign --local-user "$key" --output - </dev/null >/dev/null; then
    refuse "gpg cannot sign with $key (above, what it said)"
  fi
fi
# So is the Windows certificate, and the signatures a rebuild attaches.
authenticode=$(dirname "$0")/authenticode.py
if [[ -n $certificate || -n $signatures ]]; then
  tools=(osslsigncode)
  [[ -z $certificate ]] || tools+=(openssl)
  for tool in "${tools[@]}"; do
    command -v $tool >/dev/null ||
      refuse "--${certificate:+sign-windows}${signatures:+attach-windows-signatures} needs $tool, which is not installed"
  done
fi
if [[ -n $certificate ]]; then
  said=$("$authenticode" check "$certificate" ${password_file:+--password-file "$password_file"} 2>&1) ||
    refuse "--sign-windows ${said#authenticode.py: }: refused"
else
  unset SEGUNDOS_SIGN_WINDOWS_PASSWORD
fi
if [[ -n $signatures ]]; then
  [[ -d $signatures/signatures ]] || refuse "--attach-windows-signatures $signatures: no folder signatures in it"
  for name in "$signatures"/signatures/* "$signatures"/signatures/.*; do
    [[ $name == */@(.|..) || ! -e $name ]] || [[ -f $name && ! -L $name ]] ||
      refuse "--attach-windows-signatures $name: not a regular file: refused"
  done
fi

uid=$(id -u)
# Whether the folder $1, which exists and is no link, may be above DIR: the
# caller's or root's, and writable by neither group nor others unless it has
# the sticky bit (as /tmp has). $2 says what it is for.
check_above() {
  local owner mode
  read -r owner mode < <(stat -c '%u %a' -- "$1")
  [[ $owner == "$uid" || $owner == 0 ]] ||
    refuse "$1: a folder above $2 owned by uid $owner, neither the caller's (uid $uid) nor root's: refused"
  if (((8#$mode & 8#022) && !(8#$mode & 8#1000))); then
    refuse "$1: a folder above $2 that group or others may write (mode $mode) and with no sticky bit: refused"
  fi
}

# Resolves the path $1 (relative to the caller's folder) one component at a
# time, checking each existing folder with check_above and following only
# the links of the caller or root, and sets `resolved` to it, with no link
# in it, and `first_new` to its first folder that does not exist (empty
# where it all exists). $2 says what the path is; where $3 is "last", the
# last component may not be a link.
resolve() {
  local path=$1 what=$2 current=/ part next owner link hops=0
  local -a parts more
  [[ $path != *$'\n'* ]] || refuse "$what: a path with a new line in it: refused"
  [[ $path == /* ]] || path=$PWD/$path
  IFS=/ read -ra parts <<<"$path"
  first_new=
  check_above / "$what"
  while ((${#parts[@]})); do
    part=${parts[0]}
    parts=("${parts[@]:1}")
    case $part in
      '' | .) continue ;;
      ..)
        [[ -z $first_new ]] || refuse "$1: .. after $first_new, which does not exist: refused"
        current=$(dirname -- "$current")
        continue
        ;;
    esac
    next=${current%/}/$part
    if [[ -n $first_new ]]; then
      current=$next
    elif [[ -L $next ]]; then
      link=$(readlink -- "$next")
      if [[ $3 == last ]] && ! ((${#parts[@]})); then
        refuse "$next: a symbolic link (to $link); $what must be a folder, not a link: refused"
      fi
      owner=$(stat -c %u -- "$next")
      [[ $owner == "$uid" || $owner == 0 ]] ||
        refuse "$next: a symbolic link (to $link) of uid $owner, in the path of $what: only links of the caller (uid $uid) or root are followed: refused"
      ((++hops <= 40)) || refuse "$1: more than 40 symbolic links: refused"
      [[ $link != /* ]] || current=/
      IFS=/ read -ra more <<<"$link"
      parts=("${more[@]}" "${parts[@]}")
    elif [[ -e $next ]]; then
      [[ -d $next ]] || refuse "$next: not a folder, in the path of $what: refused"
      # DIR itself is checked as such by the caller.
      [[ $3 == last ]] && ! ((${#parts[@]})) || check_above "$next" "$what"
      current=$next
    else
      first_new=$next
      current=$next
    fi
  done
  resolved=$current
}

resolve "$1" DIR last
target=$resolved
target_new=$first_new
if [[ -z $target_new ]]; then
  read -r owner mode < <(stat -c '%u %a' -- "$target")
  [[ $owner == "$uid" ]] || refuse "$target: DIR is owned by uid $owner, not by the caller (uid $uid): refused"
  (((8#$mode & 8#022) == 0)) || refuse "$target: DIR may be written by group or others (mode $mode): refused"
  [[ -z $(ls -A -- "$target") ]] || refuse "$target: DIR is not empty: refused"
fi
resolve "${TMPDIR:-/tmp}" "TMPDIR" -
[[ -z $first_new ]] || refuse "$resolved: TMPDIR does not exist: refused"
check_above "$resolved" "the private folder (TMPDIR)"
tmp=$resolved

cd "$(dirname "$0")/.."
[[ ! -e CMakeUserPresets.json && ! -L CMakeUserPresets.json ]] ||
  refuse "$PWD/CMakeUserPresets.json: its presets would join the release's: move it away"
# Files git does not track are not built from, but changes to tracked
# ones would be lost: the release is the commit.
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the tree has changes that are not committed:" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi
head=$(git rev-parse --verify HEAD)
here=$(pwd -P)

# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh
made=()
moved=()
private=
dir=
finish() {
  local status=$? i name
  end_group
  [[ -z $private ]] || rm -rf --one-file-system -- "$private"
  ((status != 0)) || return 0
  for name in "${moved[@]}"; do rm -f -- "$dir/$name"; done
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir -- "${made[i]}" 2>/dev/null || true; done
}
trap finish EXIT

private=$(mktemp -d "$tmp/segundos-release.XXXXXX")
src=$private/src stage=$private/stage
mkdir "$private/tmp" "$stage"
git clone -q --no-hardlinks --no-checkout -- "$here" "$src"
git -C "$src" checkout -q --detach "$head"
# The builds' environment: no signing variable, the private temporary folder.
build_env=(env -i)
for name in "${build_names[@]}"; do
  [[ -z ${!name+set} ]] || build_env+=("$name=${!name}")
done
build_env+=(TMPDIR="$private/tmp")
# The signing folder of the package step: CERT's bytes and password, checked
# again as copied, or the signatures to attach. The password goes no further.
if [[ -n $certificate ]]; then
  "$src/packaging/authenticode.py" check "$certificate" ${password_file:+--password-file "$password_file"} \
    --into "$private/authenticode" >/dev/null
  unset SEGUNDOS_SIGN_WINDOWS_PASSWORD
  build_env+=(SEGUNDOS_AUTHENTICODE="$private/authenticode")
elif [[ -n $signatures ]]; then
  mkdir -m 0700 "$private/authenticode"
  cp -R -- "$signatures/signatures" "$private/authenticode/signatures"
  build_env+=(SEGUNDOS_AUTHENTICODE="$private/authenticode")
fi
cd "$src"
[[ ! -e CMakeUserPresets.json ]] || refuse "CMakeUserPresets.json is committed: its presets would join the release's"

version=$(sed -n 's/^project(segundos VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
grep -q "^## \\[${version//./\\.}\\]" CHANGELOG.md || refuse "CHANGELOG.md has no entry for version $version"
while IFS= read -r line; do
  [[ -n $line && $line != \#* ]] || continue
  [[ $line =~ ^([0-9]+\.[0-9]+\.[0-9]+)\ ([0-9a-f]{40})$ ]] ||
    refuse "packaging/releases: a line that is not VERSION COMMIT: $line"
  if [[ ${BASH_REMATCH[1]} == "$version" && ${BASH_REMATCH[2]} != "$head" ]]; then
    refuse "$version was released from ${BASH_REMATCH[2]}: set the next version"
  fi
done <packaging/releases

mapfile -t presets < <("${build_env[@]}" cmake --workflow --list-presets | sed -n 's/^ *"\(release[^"]*\)".*/\1/p')
((${#presets[@]})) || refuse "no release workflow preset"
# The Windows release's .msi (packaging/msi.cmake) is made at the end of its
# long build: its tools are looked for first.
if [[ " ${presets[*]} " == *" release-windows "* ]]; then
  for tool in wixl msibuild faketime; do
    command -v $tool >/dev/null ||
      refuse "the Windows installer (.msi) needs $tool, which is not installed"
  done
fi

# DIR, made now (private until the end), with the parents it lacks.
if [[ -n $target_new ]]; then
  folders=()
  folder=$target
  while [[ $folder != "$(dirname -- "$target_new")" ]]; do
    folders=("$folder" "${folders[@]}")
    folder=$(dirname -- "$folder")
  done
  for folder in "${folders[@]}"; do
    mkdir -m 0700 -- "$folder"
    made+=("$folder")
  done
  for folder in "${made[@]}"; do
    [[ $folder == "$target" ]] || chmod 0755 -- "$folder"
  done
fi
dir=$target

declare -A made_by=()
for preset in "${presets[@]}"; do
  in_group "${build_env[@]}" packaging/workflow.sh "${steps[@]}" -DSEGUNDOS_HARDENING_REQUIRED=ON "$preset"
  shopt -s nullglob
  for asset in "build-$preset"/segundos[-_]*.{deb,rpm,tar.gz,zip,msi}; do
    name=$(basename "$asset")
    [[ $name == segundos[-_]"$version"@([-_]*|.tar.gz) ]] ||
      refuse "$asset is not of version $version, project(VERSION)"
    [[ -z ${made_by[$name]:-} ]] || refuse "$name is made by both $preset and ${made_by[$name]}"
    made_by[$name]=$preset
    cp -- "$asset" "$stage/"
  done
  shopt -u nullglob
done

cd "$stage"
mapfile -t assets < <(printf '%s\n' "${!made_by[@]}" | LC_ALL=C sort)
# A signed .rpm is other bytes: it is signed before its checksum is
# computed. rpm runs gpg as /usr/bin/gpg2, which Debian's gpg does not
# install.
if [[ -n $key ]]; then
  for asset in "${assets[@]}"; do
    [[ $asset != *.rpm ]] ||
      rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" "$asset" </dev/null
  done
fi
for asset in "${assets[@]}"; do
  sha256sum -- "$asset" >"$asset.sha256"
done
sha256sum -- "${assets[@]}" >SHA256SUMS

echo "### .ci/release/hardening.py over the builds of the clone and the staged assets"
in_group "${build_env[@]}" "$src/.ci/release/hardening.py" "$stage"

# The lines of dpkg-query on standard input that give a package and its
# version: a package dpkg knows but has not installed has none.
installed() {
  local package version more
  while read -r package version more; do
    [[ -z $version || -n $more ]] || echo "  $package $version"
  done
}

# What made the assets: no name, folder or time of the builder.
{
  echo "$("${build_env[@]}" cmake --version | sed -n 1p)"
  # The signer of the Windows files, and the OpenSSL it was built with.
  if command -v osslsigncode >/dev/null; then
    echo "osslsigncode: $(osslsigncode --version 2>&1 | sed -n '1s/ using:$//p;2s/^[[:space:]]*//p' | paste -sd ' ')"
  else
    echo "osslsigncode: not installed"
  fi
  for compiler in $("$src/packaging/cpus.sh" triplet | sort -u | sed 's/$/-g++/') x86_64-w64-mingw32-g++-posix; do
    echo "$compiler: $("${build_env[@]}" "$compiler" --version | sed -n 1p)"
  done
  echo "Debian packages:"
  dpkg-query -W -f '  ${Package} ${Version}\n' 'libc6-dev*' 'libstdc++-*-dev*' 'libgcc-*-dev*' \
    'mingw-w64-*' binutils 'binutils-*' dpkg rpm 'librpm*' 'liblzma*' tar gzip zip git \
    msitools wixl 'libmsi*' 'libgcab*' faketime libfaketime osslsigncode 2>/dev/null | installed | LC_ALL=C sort
} >toolchain.txt

if [[ -n $key ]]; then
  source_tarball=segundos-$version.tar.gz
  [[ -n ${made_by[$source_tarball]:-} ]] || refuse "no source tarball $source_tarball to sign"
  for file in SHA256SUMS "$source_tarball"; do
    gpg --batch --yes --armor --detach-sign --local-user "$key" --output "$file.asc" "$file"
    gpg --batch --verify "$file.asc" "$file"
  done
fi

# Into DIR, by the names made here: nothing of DIR is read.
names=(toolchain.txt SHA256SUMS)
for asset in "${assets[@]}"; do names+=("$asset" "$asset.sha256"); done
[[ -z $key ]] || names+=(SHA256SUMS.asc "$source_tarball.asc")
for name in "${names[@]}"; do
  moved+=("$name")
  mv -- "$stage/$name" "$dir/$name"
done
[[ -z $target_new ]] || chmod 0755 -- "$dir"
printf '%s\n' "${names[@]}" | LC_ALL=C sort | sed "s#^#$dir/#"

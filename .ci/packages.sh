#!/usr/bin/env bash
# packages.sh DIR: checks the release assets that packaging/release.sh left
# in DIR:
#   - SHA256SUMS and every .sha256 match, and SHA256SUMS names every asset;
#   - where the release is signed, gpg --verify accepts both signatures,
#     SHA256SUMS.asc and the source tarball's .asc, with the keys of the
#     user's gpg; one of them without the other fails, and neither is an
#     asset;
#   - there is a .deb for each CPU of packaging/cpus and a tarball for each
#     that has one, and no other;
#   - lintian finds no error or warning in any .deb, each says Multi-Arch:
#     foreign and the architecture its name gives;
#   - every archive (the tarballs, the zip, each .deb's files) holds entries
#     owned by root (0/0), folders and executables 0755, other files 0644,
#     all dated SOURCE_DATE_EPOCH, in the order tar --sort=name and
#     dpkg-deb give (each folder by name, its contents right after it); the
#     zip's times are UTC and it stores no uid/gid;
#   - the program of each .deb and Linux tarball runs on its CPU, natively
#     or under qemu-user as each CPU model the table gives for its compiler,
#     and segundos.exe under Wine, with the whole of standard output,
#     standard error and the exit status compared; the programs of CPUs
#     built by the same compiler are byte for byte the same; the zip's texts
#     have CR LF line ends and the .exe needs no DLL but three every
#     Windows has (KERNEL32 and msvcrt; ADVAPI32, whose random numbers seed
#     the stack protector's canary);
#   - each package holds its THIRD-PARTY-NOTICES, and every link in a README
#     it holds names a file of the same package;
#   - the source tarball has .source-commit at its top: one line, the 40 hex
#     digits of a commit id;
#   - there is an .rpm for each CPU whose row has an RPM architecture, and no
#     other, named NAME-VERSION-RELEASE.ARCH.rpm as its header says; rpmlint
#     finds in none anything packaging/rpmlint.toml does not justify, but an
#     unsigned release's want of signatures (packaging/unsigned.rpmlintrc);
#     each header has the architecture of the table, a License naming the
#     terms of segundos and of every library its THIRD-PARTY-NOTICES names,
#     the build time SOURCE_DATE_EPOCH, a build host that is not this
#     machine, no relocation prefix; its entries are owned by root, 0755 or
#     0644, dated SOURCE_DATE_EPOCH, and the folders it owns are its own;
#     the program and manual pages are there, the docs %doc and LICENSE
#     %license; in a signed release each is signed by the key that signed
#     SHA256SUMS.asc (rpmkeys --checksig), in an unsigned one none is;
#   - each .rpm installs with rpm into a new, empty root, rpm -V finds it
#     whole, its program runs there as the .deb's does and is the .deb's
#     program byte for byte, both manual pages are there, and rpm -e leaves
#     none of its files. As root that root is a folder; as another user, the
#     same in a user namespace where that user is root (unshare -r).
# The .debs are installed on fresh systems by .ci/fresh.py.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
dir=$(realpath "$1")

fail() { echo "packages.sh: $*" >&2; exit 1; }

work=$(mktemp -d)
# What the tools write in a temporary folder (lintian leaves files there) goes
# with this check's own.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# Wine's session ends as the tests' does, whatever ends the check.
cleanup() {
  sh tests/wine-session.sh stop /usr/lib/wine/wine64 /usr/lib/wine/wineserver || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

source_tarball=$(echo "$dir"/segundos-+([0-9.]).tar.gz)
echo "### checksums"
(
  cd "$dir"
  sha256sum -c SHA256SUMS
  for sum in *.sha256; do sha256sum -c --quiet "$sum"; done
  find . -maxdepth 1 -type f ! -name '*.sha256' ! -name SHA256SUMS ! -name toolchain.txt \
    ! -name SHA256SUMS.asc ! -name "$(basename "$source_tarball").asc" -printf '%P\n' |
    LC_ALL=C sort | cmp - <(awk '{ print $2 }' SHA256SUMS) || fail "SHA256SUMS does not name every asset"
)

echo "### signatures"
signed=()
for file in "$dir/SHA256SUMS" "$source_tarball"; do
  [[ ! -e $file.asc ]] || signed+=("$file")
done
case ${#signed[@]} in
  0) echo "not signed: neither SHA256SUMS.asc nor $(basename "$source_tarball").asc" ;;
  1) fail "$(basename "${signed[0]}").asc without the other signature: a signed release signs" \
       "both SHA256SUMS and $(basename "$source_tarball")" ;;
  *)
    for file in "${signed[@]}"; do
      gpg --batch --verify "$file.asc" "$file" || fail "$(basename "$file").asc: gpg --verify fails"
    done
    ;;
esac

version=$(basename "$source_tarball" .tar.gz)
version=${version#segundos-}
epoch=$(tar -xzOf "$source_tarball" --wildcards '*/.source-date-epoch')
echo "the time of the sources: $epoch ($(date -u -d "@$epoch"))"

# Lines "MODE OWNER DATE TIME PATH" of every entry of the archive named $1, on
# standard input, checked against the rules (.ci/entries.py); $2 is the
# precision of TIME.
check_entries() {
  local name=$1 format=${2:-%Y-%m-%d %H:%M:%S} time=${3:-$epoch}
  .ci/entries.py archive "$name" "$(date -u -d "@$time" "+$format")"
}

# Both the names and the numbers of the owners are checked.
# shellcheck disable=SC2086 # $numeric is one option or none
tar_entries() {
  local numeric
  for numeric in --numeric-owner ""; do
    tar -tv --full-time $numeric -f "$1" | awk '{ print $1, $2, $4, $5, $6 }' |
      sed 's#/$##' | check_entries "$(basename "$1")"
  done
}

# Every [text](target) in the READMEs under $1 names a file there.
check_links() {
  local readme target
  for readme in "$1"/README*; do
    while read -r target; do
      [[ $target == *://* || $target == "#"* ]] && continue
      [[ -e $(dirname "$readme")/$target ]] || fail "$readme links to $target, which the package lacks"
    done < <(grep -o '\]([^)]*)' "$readme" | sed 's/^](//; s/)$//')
  done
}

# What packaging/cpus says of each CPU: the compiler of its program, how to
# run that program, and the CPU models to run it as.
declare -A triplet_of=() qemu_of=() models_of=() program_of=() rpm_triplet_of=()
expected_assets=()
while read -r debian triplet tarball qemu cpus rpm; do
  triplet_of[$debian]=$triplet
  expected_assets+=("segundos_${version}_$debian.deb")
  if [[ $tarball != - ]]; then
    triplet_of[$tarball]=$triplet
    expected_assets+=("segundos-$version-linux-$tarball.tar.gz")
  fi
  [[ $rpm == - ]] || rpm_triplet_of[$rpm]=$triplet
  qemu_of[$triplet]=$qemu
  [[ $cpus == - ]] || models_of[$triplet]+="${models_of[$triplet]:+,}$cpus"
done < <(packaging/cpus.sh debian triplet tarball qemu cpus rpm)

echo "### one .deb for each CPU of packaging/cpus, and a tarball for each that has one"
diff <(printf '%s\n' "${expected_assets[@]}" | LC_ALL=C sort) \
  <(cd "$dir" && find . -maxdepth 1 \( -name '*.deb' -o -name 'segundos-*-linux-*.tar.gz' \) -printf '%P\n' |
    LC_ALL=C sort) || fail "the Linux packages are not those of packaging/cpus (< missing, > not in the table)"

# Runs the program $1, built by the compiler for $2, on every CPU model the
# table gives for that compiler, natively where it gives none; the programs
# of one compiler must be the same bytes.
run_on_its_cpus() {
  local program=$1 triplet=$2 qemu=${qemu_of[$2]} model models sum
  sum=$(sha256sum <"$program" | cut -d' ' -f1)
  if [[ -z ${program_of[$triplet]:-} ]]; then
    program_of[$triplet]="$sum $program"
  elif [[ ${program_of[$triplet]%% *} != "$sum" ]]; then
    fail "$program is not the same program as ${program_of[$triplet]#* }"
  fi
  if [[ $qemu == - ]]; then
    .ci/check-program.sh "$program" || fail "$program is wrong"
    echo "$program: right on this machine"
    return
  fi
  IFS=, read -ra models <<<"${models_of[$triplet]}"
  for model in "${models[@]}"; do
    .ci/check-program.sh "qemu-$qemu-static" -cpu "$model" "$program" || fail "$program is wrong as $model"
  done
  echo "$program: right under qemu-$qemu-static as ${models[*]}"
}

echo "### Debian packages"
for deb in "$dir"/*.deb; do
  name=$(basename "$deb")
  arch=${name##*_}; arch=${arch%.deb}
  lintian --allow-root --fail-on error,warning "$deb"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$name: Architecture is not $arch"
  [[ $(dpkg-deb -f "$deb" Multi-Arch) == foreign ]] || fail "$name: no Multi-Arch: foreign"
  dpkg-deb --fsys-tarfile "$deb" >"$work/data.tar"
  tar_entries "$work/data.tar"
  mkdir "$work/$name" && tar -xf "$work/data.tar" -C "$work/$name"
  [[ -s $work/$name/usr/share/doc/segundos/THIRD-PARTY-NOTICES ]] || fail "$name: no THIRD-PARTY-NOTICES"
  check_links "$work/$name/usr/share/doc/segundos"
  run_on_its_cpus "$work/$name/usr/bin/segundos" "${triplet_of[$arch]}"
  echo "$name: lintian clean, $arch, Multi-Arch: foreign, entries and links sound"
done

echo "### Linux tarballs"
for tarball in "$dir"/segundos-*-linux-*.tar.gz; do
  name=$(basename "$tarball" .tar.gz)
  cpu=${name##*-linux-}
  tar_entries "$tarball"
  tar -xzf "$tarball" -C "$work"
  [[ -s $work/$name/THIRD-PARTY-NOTICES ]] || fail "$name: no THIRD-PARTY-NOTICES"
  check_links "$work/$name"
  run_on_its_cpus "$work/$name/bin/segundos" "${triplet_of[$cpu]}"
  echo "$name: entries and links sound"
done

echo "### the source tarball"
tar_entries "$source_tarball"
top=$(basename "$source_tarball" .tar.gz)
[[ $(tar -tzf "$source_tarball" | sed 's#/.*##' | sort -u) == "$top" ]] ||
  fail "the source tarball has more than one top folder"
tar -xzOf "$source_tarball" "$top/.source-commit" >"$work/source-commit" ||
  fail "the source tarball has no $top/.source-commit"
[[ $(wc -l <"$work/source-commit") == 1 && $(cat "$work/source-commit") =~ ^[0-9a-f]{40}$ ]] ||
  fail "$top/.source-commit is not one line holding a commit id: $(head -c 200 "$work/source-commit")"
echo "$(basename "$source_tarball"): entries sound, made from commit $(cat "$work/source-commit")"

echo "### RPM packages"
# The SPDX terms the License of an .rpm must hold for segundos and for each
# component its THIRD-PARTY-NOTICES names as linked into the program.
declare -A spdx_of=(
  [segundos]="MIT"
  ["GNU C Library"]="LGPL-2.1-or-later"
  ["GNU C++ Library (libstdc++)"]="GPL-3.0-or-later WITH GCC-exception-3.1"
  ["GCC runtime library (libgcc)"]="GPL-3.0-or-later WITH GCC-exception-3.1"
)
# rpm, rpmkeys and rpmlint keep their keys in a database of this check's own,
# in a home of its own; gpg keeps the user's.
export GNUPGHOME=${GNUPGHOME:-$HOME/.gnupg}
export HOME=$work/rpm-home
mkdir -p "$HOME" "$work/rpm-keys"
echo "%_dbpath $work/rpm-keys" >"$HOME/.rpmmacros"
rpm --initdb
rpmlint_unsigned=()
if ((${#signed[@]})); then
  signer=$(gpg --batch --status-fd 1 --verify "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS" 2>/dev/null |
    awk '$2 == "VALIDSIG" { print $12 }')
  [[ -n $signer ]] || fail "no key named as the signer of SHA256SUMS.asc"
  gpg --batch --armor --export "$signer" >"$work/signer.asc"
  rpmkeys --import "$work/signer.asc"
  echo "every .rpm must be signed by $signer, who signed SHA256SUMS.asc"
else
  rpmlint_unsigned=(-r packaging/unsigned.rpmlintrc)
fi
# A scratch root is made and changed as its root.
as_root=()
((EUID == 0)) || as_root=(unshare --map-root-user)
diff <(printf '%s\n' "${!rpm_triplet_of[@]}" | LC_ALL=C sort) \
  <(cd "$dir" && for rpm in *.rpm; do rpm -qp --qf '%{ARCH}\n' "$rpm"; done | LC_ALL=C sort) ||
  fail "the .rpms are not those of packaging/cpus (< missing, > not in the table)"
for rpm in "$dir"/*.rpm; do
  name=$(basename "$rpm")
  IFS='|' read -r arch license built host prefixes < <(rpm -qp \
    --qf '%{ARCH}|%{LICENSE}|%{BUILDTIME}|%{BUILDHOST}|%{PREFIXES}\n' "$rpm")
  [[ $name == "$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' "$rpm").rpm" &&
    $name == segundos-$version-* ]] || fail "$name: not named segundos-$version-RELEASE.ARCH.rpm after its header"
  rpmlint --strict -c packaging/rpmlint.toml "${rpmlint_unsigned[@]}" "$rpm" ||
    fail "$name: rpmlint finds what packaging/rpmlint.toml does not justify"
  ((built == epoch)) || fail "$name: built at $built, not at the time of the sources"
  [[ $host != "$(hostname)" && $host != "$(hostname -f)" ]] || fail "$name: built on $host, this machine"
  [[ $prefixes == "(none)" ]] || fail "$name: relocatable, to $prefixes"

  # The License names the terms of everything linked in.
  mkdir "$work/$name"
  rpm2cpio "$rpm" | (cd "$work/$name" && cpio -idm --quiet)
  notices=$work/$name/usr/share/doc/segundos/THIRD-PARTY-NOTICES
  [[ -s $notices ]] || fail "$name: no THIRD-PARTY-NOTICES"
  mapfile -t components < <(echo segundos
    sed -n '/^Linked into the program:$/,/^$/ s/^  \(.*\) [0-9][^ ]* (Debian .*)$/\1/p' "$notices")
  ((${#components[@]} > 1)) || fail "$name: its THIRD-PARTY-NOTICES names no component"
  for component in "${components[@]}"; do
    term=${spdx_of[$component]:-}
    [[ -n $term ]] || fail "$name: no SPDX term known here for $component, which it carries"
    [[ " AND $license AND " == *" AND $term AND "* ]] ||
      fail "$name: its License, $license, lacks $term ($component)"
  done

  # Entries "MODE OWNER MTIME FLAGS- PATH"; the flags d for %doc, l for
  # %license.
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILEMTIMES} %{FILEFLAGS:fflags}- %{FILENAMES}\n]' \
    "$rpm" >"$work/entries"
  .ci/entries.py rpm "$name" "$epoch" <"$work/entries" || fail "$name: the entries above are wrong"
  while read -r mode flags path; do
    grep -qxF -- "$mode root/root $epoch $flags $path" "$work/entries" ||
      fail "$name: no $path with mode $mode and flags $flags"
  done <<'FILES'
-rwxr-xr-x - /usr/bin/segundos
-rw-r--r-- d- /usr/share/man/man1/segundos.1.gz
-rw-r--r-- d- /usr/share/man/pt_BR/man1/segundos.1.gz
-rw-r--r-- d- /usr/share/doc/segundos/README.md
-rw-r--r-- d- /usr/share/doc/segundos/README.pt-BR.md
-rw-r--r-- d- /usr/share/doc/segundos/THIRD-PARTY-NOTICES
-rw-r--r-- l- /usr/share/licenses/segundos/LICENSE
FILES

  # Signed by the key of SHA256SUMS.asc in a signed release, else not at all.
  rpmkeys --checksig -v "$rpm" >"$work/checksig" 2>&1 ||
    { cat "$work/checksig" >&2; fail "$name: rpmkeys --checksig fails"; }
  if ((${#signed[@]})); then
    grep -qiE "Signature, key ID ${signer: -8}: OK$" "$work/checksig" ||
      { cat "$work/checksig" >&2; fail "$name: not signed by $signer"; }
  elif grep -q 'Signature' "$work/checksig"; then
    cat "$work/checksig" >&2
    fail "$name: signed, in a release with no SHA256SUMS.asc"
  fi

  # Installed into a root of its own. No --nodeps: the package needs
  # nothing but what rpm itself provides, so even an empty root takes it.
  # Signed, the root knows the key and rpm installs it only with a good
  # signature.
  root=$work/root-$arch
  mkdir "$root"
  options=()
  [[ $arch == "$(uname -m)" ]] || options=(--ignorearch)
  root_rpm() { "${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm "$@"; }
  root_rpm --initdb
  if ((${#signed[@]})); then
    root_rpm --import "$work/signer.asc"
    options+=(--define "_pkgverify_level signature")
  fi
  root_rpm -i "${options[@]}" "$rpm"
  verified=$(root_rpm -V segundos) || fail "$name: rpm -V fails: $verified"
  [[ -z $verified ]] || fail "$name: rpm -V finds it changed: $verified"
  run_on_its_cpus "$root/usr/bin/segundos" "${rpm_triplet_of[$arch]}"
  for page in man1/segundos.1.gz pt_BR/man1/segundos.1.gz; do
    zcat "$root/usr/share/man/$page" | grep -q '^\.TH SEGUNDOS 1 ' ||
      fail "$name: /usr/share/man/$page is not its manual page"
  done
  check_links "$root/usr/share/doc/segundos"
  mapfile -t installed < <(root_rpm -ql segundos)
  root_rpm -e segundos
  ! root_rpm -q segundos >/dev/null || fail "$name: still installed after rpm -e"
  for path in "${installed[@]}"; do
    [[ ! -e $root$path && ! -L $root$path ]] || fail "$name: rpm -e left $path"
  done
  left=$(find "$root" -path "$root/var/lib/rpm" -prune -o ! -type d -print)
  [[ -z $left ]] || fail "$name: rpm -e left files: $left"
  echo "$name: rpmlint clean, $arch, header, entries, signature, install, rpm -V and rpm -e sound"
done

echo "### the Windows zip under Wine"
for zip in "$dir"/segundos-*-windows-*.zip; do
  name=$(basename "$zip" .zip)
  # zipinfo's times are the stored DOS times, which are UTC only if they
  # equal the source time read in UTC.
  # A zip keeps times in steps of 2 s, an odd second rounded up: sources of
  # 23:59:59 are 00:00 of the next day there.
  TZ=UTC zipinfo -T -l "$zip" | .ci/entries.py zipinfo-lines |
    check_entries "$name.zip" "%Y-%m-%d %H:%M" $(((epoch + 1) / 2 * 2))
  if zipinfo -v "$zip" | grep -qE 'length of extra field: +[1-9]'; then
    fail "$name.zip: entries carry extra fields (times, uid/gid)"
  fi
  unzip -q "$zip" -d "$work/zip"
  folder=$work/zip/$name
  for text in "$folder"/*.txt; do
    if grep -q $'[^\r]$' "$text" || ! grep -q $'\r$' "$text"; then
      fail "$text has a line that does not end in CR LF"
    fi
  done
  [[ -s $folder/THIRD-PARTY-NOTICES.txt ]] || fail "$name: no THIRD-PARTY-NOTICES.txt"
  check_links "$folder"
  if x86_64-w64-mingw32-objdump -p "$folder/segundos.exe" |
      sed -n 's/^[[:space:]]*DLL Name: //p' | grep -viE '^(kernel32|msvcrt|advapi32)\.dll$'; then
    fail "segundos.exe needs the DLLs above"
  fi
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  .ci/check-program.sh --crlf /usr/lib/wine/wine64 "$folder/segundos.exe" || fail "segundos.exe is wrong"
  echo "$name.zip: entries, texts and links sound, segundos.exe printed its prompt, CR LF and 45296"
done

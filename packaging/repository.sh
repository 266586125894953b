#!/usr/bin/env bash
# repository.sh --sign KEY --url URL OUT RELEASE_DIR...
#
# Makes OUT, a new folder, from the .deb and .rpm files of one or more
# release folders (packaging/release.sh --sign KEY makes them; one holding
# .debs alone will do for 1.0.0, below), to be published as it is at URL, an
# http://, https:// or file:/// address:
#   OUT/apt/      a signed apt repository, suite stable, component main:
#                 dists/stable/{Release,InRelease,Release.gpg} with
#                 Acquire-By-Hash, and for each Debian architecture of
#                 packaging/cpus main/binary-ARCH/Packages{,.gz,.xz} and
#                 their copies under by-hash/SHA256/; pool/main/s/segundos/
#                 with every version given; segundos.gpg, the key as a binary
#                 keyring for /etc/apt/keyrings/; segundos.sources, the
#                 deb822 source that names it in Signed-By.
#   OUT/rpm/      every .rpm and its createrepo_c metadata, repodata/
#                 repomd.xml signed in repomd.xml.asc, the key in
#                 repomd.xml.key; segundos.repo, for dnf and zypper, with
#                 every check on: pkg_gpgcheck, as zypper otherwise installs
#                 an unsigned .rpm from signed metadata, and
#                 skip_if_unavailable=False, as Debian's dnf otherwise lets a
#                 badly signed repository pass with exit 0.
# KEY is a secret key of the user's gpg; it signs the indices. Each release
# folder holds one version, and no two folders the same one; each asset's
# name is that of its package's header; each .rpm must be signed by KEY (apt
# checks a .deb against the signed indices, so a .deb needs no signature of
# its own).
# Nothing is published unverified. A release folder is taken only with a
# SHA256SUMS that its SHA256SUMS.asc signs by KEY (gpgv, with KEY's exported
# key alone), that lists every .deb and .rpm in the folder, and whose every
# file is there, as listed. A folder with no SHA256SUMS.asc, a signature
# that is not KEY's, and a .deb or .rpm that SHA256SUMS does not list are
# refused, by name. The one exception is a version released before releases
# were signed, whose SHA256SUMS as it was published is kept beside this
# script as SHA256SUMS-VERSION (packaging/SHA256SUMS-1.0.0, the only one): a
# folder with no SHA256SUMS.asc is taken only if each of its .debs and .rpms
# has a name and SHA-256 that such a kept file lists (a SHA256SUMS in the
# folder is not read). Every file is first copied into this script's private
# work folder (made beside OUT by mktemp -d, so 0700); the copies are
# checked, and only they are used: nothing is read from a release folder
# after its copy, so a file changed there meanwhile changes nothing.
set -euo pipefail
shopt -s extglob
umask 022
export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=

usage() { echo "usage: packaging/repository.sh --sign KEY --url URL OUT RELEASE_DIR..." >&2; exit 2; }
fail() { echo "repository.sh: $*" >&2; exit 1; }
key=
url=
while (($#)); do
  case $1 in
    --sign | --url)
      (($# >= 2)) && [[ -n $2 ]] || usage
      [[ $1 == --sign ]] && key=$2 || url=$2
      shift
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
(($# >= 2)) && [[ -n $key && -n $url ]] || usage
out=$1
shift
releases=("$@")

url=${url%/}
[[ $url =~ ^(https?://[^/[:space:]]+(/[^[:space:]]*)?|file:///[^[:space:]]*)$ ]] ||
  fail "the URL $url is not an http://, https:// or file:/// address"
[[ ! -e $out && ! -L $out ]] || fail "$out exists: give a new folder"
[[ -d $(dirname "$out") ]] || fail "$(dirname "$out"), the folder to make $out in, does not exist"
parent=$(cd "$(dirname "$out")" && pwd)
for tool in gpg gpgv dpkg-deb apt-ftparchive rpm rpmkeys createrepo_c xz; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t arches < <("$here/cpus.sh" debian)

# The fingerprint of each secret key of gpg's colon listing on standard
# input: the first fpr record after each sec record (a subkey's, after its
# ssb, is not one).
secret_fingerprints() {
  local -a record
  local want=
  while IFS=: read -ra record; do
    case ${record[0]:-} in
      sec) want=1 ;;
      fpr) [[ -z $want ]] || { echo "${record[9]:-}"; want=; } ;;
    esac
  done
}
fingerprints=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null | secret_fingerprints) ||
  true
[[ -n $fingerprints ]] || fail "gpg has no secret key $key (gpg --list-secret-keys lists those it has)"
[[ $fingerprints != *$'\n'* ]] || fail "the key $key names more than one secret key: give its fingerprint"
fingerprint=$fingerprints
gpg --batch --yes --detach-sign --local-user "$fingerprint" --output - </dev/null >/dev/null 2>&1 ||
  fail "gpg cannot sign with the key $key"

# The work is done beside OUT and moved there at the end, so that a failure
# leaves none.
work=$(mktemp -d "$parent/.repository.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
gpg --batch --export --export-options export-minimal "$fingerprint" >"$work/key.gpg"
mkdir "$work/rpmdb"
gpg --batch --armor --export --export-options export-minimal "$fingerprint" >"$work/key.asc"
rpmkeys --dbpath "$work/rpmdb" --import "$work/key.asc"

mkdir -p "$work/out/apt/pool/main/s/segundos" "$work/out/rpm" "$work/in"
pool=$work/out/apt/pool/main/s/segundos

# The versions released before releases were signed: each file a version's
# SHA256SUMS as it was published, SHA256SUMS-VERSION beside this script.
declare -A kept_sum=() kept_version=()
shopt -s nullglob
kept_files=("$here"/SHA256SUMS-*)
shopt -u nullglob
for file in "${kept_files[@]}"; do
  while IFS= read -r line; do
    [[ $line =~ ^([0-9a-f]{64})\ [\ *]([^/]+)$ ]] ||
      fail "$file: a line that is not a SHA-256 and a file name: $line"
    kept_sum[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
    kept_version[${BASH_REMATCH[2]}]=${file##*/SHA256SUMS-}
  done <"$file"
done

# The date and time of ./control in the listing tar -tv --full-time prints
# on standard input.
control_time() {
  local day time name
  while read -r _ _ _ day time name; do
    [[ $name != ./control ]] || echo "$day $time"
  done
}

# copy_in FILE COPY: FILE, which must be a file, copied to COPY in the work
# folder; only COPY is read from then on.
copy_in() {
  [[ -f $1 ]] || fail "$1 is not a file"
  cp -- "$1" "$2" || fail "$1 could not be copied"
}

declare -A version_of=() listed=()
newest=0
n=0
for release in "${releases[@]}"; do
  [[ -d $release ]] || fail "$release is not a folder"
  n=$((n + 1))
  copies=$work/in/$n
  mkdir "$copies"
  shopt -s nullglob
  found=("$release"/*.deb "$release"/*.rpm)
  shopt -u nullglob
  ((${#found[@]})) || fail "$release holds no .deb and no .rpm"
  names=()
  for asset in "${found[@]}"; do names+=("${asset##*/}"); done
  kept=
  if [[ -e $release/SHA256SUMS.asc || -L $release/SHA256SUMS.asc ]]; then
    # Signed: SHA256SUMS and its signature copied and verified first; the
    # names it lists are then read from the copy, and the files copied and
    # checked against it.
    [[ -e $release/SHA256SUMS ]] || fail "$release has a SHA256SUMS.asc but no SHA256SUMS"
    copy_in "$release/SHA256SUMS" "$copies/SHA256SUMS"
    copy_in "$release/SHA256SUMS.asc" "$copies/SHA256SUMS.asc"
    gpgv --keyring "$work/key.gpg" "$copies/SHA256SUMS.asc" "$copies/SHA256SUMS" 2>"$work/gpgv.log" ||
      { cat "$work/gpgv.log" >&2; fail "$release/SHA256SUMS.asc is not a signature by the key $key of $release/SHA256SUMS"; }
    listed=()
    while IFS= read -r line; do
      if ! [[ $line =~ ^[0-9a-f]{64}\ [\ *]([^/]+)$ ]] ||
        [[ ${BASH_REMATCH[1]} == @(.|..|SHA256SUMS|SHA256SUMS.asc) ]]; then
        fail "$release/SHA256SUMS: a line that is not a SHA-256 and the name of a file beside it: $line"
      fi
      listed[${BASH_REMATCH[1]}]=1
    done <"$copies/SHA256SUMS"
    for name in "${names[@]}"; do
      [[ -n ${listed[$name]:-} ]] || fail "$release/$name is not in $release/SHA256SUMS"
    done
    for name in "${!listed[@]}"; do
      [[ -e $release/$name ]] || fail "$release/$name, listed in its SHA256SUMS, is missing"
      copy_in "$release/$name" "$copies/$name"
    done
    (cd "$copies" && sha256sum -c --quiet --strict SHA256SUMS) >&2 ||
      fail "$release: its files are not those of its SHA256SUMS"
  else
    # Unsigned: only a version kept beside this script, each file as listed.
    missing=SHA256SUMS.asc
    [[ -e $release/SHA256SUMS ]] || missing="SHA256SUMS and SHA256SUMS.asc"
    for name in "${names[@]}"; do
      [[ -n ${kept_sum[$name]:-} ]] ||
        fail "$release has no $missing, so nothing in it is signed by the key $key, and $name is not a file of a version released before signing (packaging/SHA256SUMS-VERSION)"
      copy_in "$release/$name" "$copies/$name"
      sum=$(sha256sum <"$copies/$name" | cut -d ' ' -f 1)
      [[ $sum == "${kept_sum[$name]}" ]] ||
        fail "$release/$name is not the file of ${kept_version[$name]} that packaging/SHA256SUMS-${kept_version[$name]} lists: its SHA-256 is $sum, not ${kept_sum[$name]}"
    done
    kept=1
  fi

  # From here on, the copies alone.
  version=
  time=0
  for name in "${names[@]}"; do
    asset=$release/$name
    copy=$copies/$name
    if [[ $name == *.deb ]]; then
      fields=$(dpkg-deb --showformat '${Package} ${Version} ${Architecture}' --show "$copy" 2>/dev/null) ||
        fail "$asset is not a Debian package"
      read -r package asset_version arch <<<"$fields"
      header_name=${package}_${asset_version}_$arch.deb
      [[ " ${arches[*]} " == *" $arch "* ]] || fail "$asset: $arch is not an architecture of packaging/cpus"
      # The source time: that of the files in the package.
      stamp=$(dpkg-deb --ctrl-tarfile "$copy" | tar -tv --full-time | control_time)
      asset_time=$(date -u -d "$stamp" +%s)
    else
      fields=$(rpm -qp --nosignature --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{BUILDTIME}' "$copy" 2>/dev/null) ||
        fail "$asset is not an RPM package"
      read -r package asset_version rpm_release arch asset_time <<<"$fields"
      header_name=$package-$asset_version-$rpm_release.$arch.rpm
      checked=$(rpmkeys --dbpath "$work/rpmdb" --checksig "$copy" 2>&1) || true
      [[ $checked == *": digests signatures OK" ]] ||
        fail "$asset is not signed by the key $key: rpmkeys --checksig says ${checked#*: }"
    fi
    [[ $package == segundos ]] || fail "$asset is the package $package, not segundos"
    [[ $name == "$header_name" ]] || fail "$asset is named $name, but its header makes it $header_name"
    [[ -z $kept || $asset_version == "${kept_version[$name]}" ]] ||
      fail "$asset is version $asset_version, but packaging/SHA256SUMS-${kept_version[$name]} lists it"
    [[ -z $version || $version == "$asset_version" ]] ||
      fail "$release holds assets of two versions: $version and $asset_version ($name)"
    version=$asset_version
    ((asset_time > time)) && time=$asset_time
  done
  [[ -z ${version_of[$version]:-} ]] || fail "$release and ${version_of[$version]} both hold version $version"
  version_of[$version]=$release
  ((time > newest)) && newest=$time
  for name in "${names[@]}"; do
    [[ $name == *.deb ]] && to=$pool || to=$work/out/rpm
    mv -- "$copies/$name" "$to/$name"
    touch -m -d "@$time" "$to/$name"
  done
done

# apt: one Packages a architecture, its stanzas in the order of the file
# names; every index also under its SHA-256, as Acquire-By-Hash promises.
cd "$work/out/apt"
dists=dists/stable
for arch in "${arches[@]}"; do
  index=$dists/main/binary-$arch
  mkdir -p "$index/by-hash/SHA256"
  : >"$index/Packages"
  while read -r deb; do
    [[ -n $deb ]] && apt-ftparchive packages "pool/main/s/segundos/$deb" >>"$index/Packages"
  done < <(cd pool/main/s/segundos && find . -name "*_$arch.deb" -printf '%P\n' | sort -V)
  gzip -9 -n -c "$index/Packages" >"$index/Packages.gz"
  xz -9 -T1 -c "$index/Packages" >"$index/Packages.xz"
  for file in "$index"/Packages{,.gz,.xz}; do
    cp "$file" "$index/by-hash/SHA256/$(sha256sum "$file" | cut -d ' ' -f 1)"
  done
done
apt-ftparchive \
  -o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false -o APT::FTPArchive::SHA512=false \
  -o APT::FTPArchive::Release::Origin=segundos -o APT::FTPArchive::Release::Label=segundos \
  -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
  -o APT::FTPArchive::Release::Architectures="${arches[*]}" \
  -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::Description="segundos, the seconds after midnight" \
  -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
  -o APT::FTPArchive::Release::Date="$(date -u -d "@$newest" '+%a, %d %b %Y %H:%M:%S UTC')" \
  release "$dists" >"$work/Release"
mv "$work/Release" "$dists/Release"
gpg --batch --yes --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
  --output "$dists/InRelease" "$dists/Release"
gpg --batch --yes --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
  --output "$dists/Release.gpg" "$dists/Release"
cp "$work/key.gpg" segundos.gpg
cat >segundos.sources <<EOF
Types: deb
URIs: $url/apt
Suites: stable
Components: main
Signed-By: /etc/apt/keyrings/segundos.gpg
EOF

# RPM: the metadata dated as the indices above, with no sqlite database,
# whose bytes change from run to run.
cd "$work/out/rpm"
createrepo_c --quiet --no-database --workers 1 --revision "$newest" --set-timestamp-to-revision . >&2
gpg --batch --yes --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
  --output repodata/repomd.xml.asc repodata/repomd.xml
cp "$work/key.asc" repodata/repomd.xml.key
cat >segundos.repo <<EOF
[segundos]
name=segundos
baseurl=$url/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
pkg_gpgcheck=1
gpgkey=$url/rpm/repodata/repomd.xml.key
skip_if_unavailable=False
EOF

cd "$work"
chmod 755 out
mv -T out "$parent/$(basename "$out")" 2>/dev/null ||
  fail "$out could not be made (it appeared while this ran?)"
echo "repository.sh: $out: versions $(printf '%s\n' "${!version_of[@]}" | sort -V | paste -sd ' '), signed by $fingerprint, for $url"

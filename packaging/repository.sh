#!/usr/bin/env bash
# repository.sh --sign KEY --url URL OUT RELEASE_DIR...
#
# Makes OUT, a new folder, from the .deb and .rpm files of one or more
# release folders (packaging/release.sh --sign KEY makes them; one holding
# .debs alone, as 1.0.0's, will do), to be published as it is at URL, an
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
# name is that of its package's header; a folder's SHA256SUMS, where it has
# one, must hold its files and SHA256SUMS.asc be KEY's signature of it; each
# .rpm must be signed by KEY (apt checks a .deb against the signed indices,
# so a .deb needs no signature of its own).
# The same folders, key and URL give the same bytes but for the signatures:
# the indices are dated with the newest release's source time (that of its
# packages), and each package file in OUT keeps its release's source time as
# its modification time, which the RPM metadata holds. A package file is
# copied as it is: its bytes are the same in every OUT that holds it.
# Any fault stops it with a message naming what is wrong, and leaves no OUT.
set -euo pipefail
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

fingerprints=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null |
  awk -F: '$1 == "sec" { want = 1 } $1 == "fpr" && want { print $10; want = 0 }') ||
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

mkdir -p "$work/out/apt/pool/main/s/segundos" "$work/out/rpm"
pool=$work/out/apt/pool/main/s/segundos
declare -A version_of=()
newest=0
for release in "${releases[@]}"; do
  [[ -d $release ]] || fail "$release is not a folder"
  shopt -s nullglob
  debs=("$release"/*.deb)
  rpms=("$release"/*.rpm)
  shopt -u nullglob
  ((${#debs[@]} + ${#rpms[@]})) || fail "$release holds no .deb and no .rpm"
  if [[ -f $release/SHA256SUMS.asc ]]; then
    gpgv --keyring "$work/key.gpg" "$release/SHA256SUMS.asc" "$release/SHA256SUMS" 2>"$work/gpgv.log" ||
      { cat "$work/gpgv.log" >&2; fail "$release/SHA256SUMS.asc is not a signature by the key $key"; }
  fi
  if [[ -f $release/SHA256SUMS ]]; then
    (cd "$release" && sha256sum -c --quiet --strict SHA256SUMS) >&2 ||
      fail "$release: its files are not those of its SHA256SUMS"
  fi
  version=
  time=0
  for asset in "${debs[@]}" "${rpms[@]}"; do
    name=$(basename "$asset")
    if [[ -f $release/SHA256SUMS ]] && ! awk -v want="$name" '$2 == want || $2 == "*" want { found = 1 } END { exit !found }' "$release/SHA256SUMS"; then
      fail "$asset is not in $release/SHA256SUMS"
    fi
    if [[ $name == *.deb ]]; then
      fields=$(dpkg-deb --showformat '${Package} ${Version} ${Architecture}' --show "$asset" 2>/dev/null) ||
        fail "$asset is not a Debian package"
      read -r package asset_version arch <<<"$fields"
      header_name=${package}_${asset_version}_$arch.deb
      [[ " ${arches[*]} " == *" $arch "* ]] || fail "$asset: $arch is not an architecture of packaging/cpus"
      # The source time: that of the files in the package.
      stamp=$(dpkg-deb --ctrl-tarfile "$asset" | tar -tv --full-time | awk '$NF == "./control" { print $4, $5 }')
      asset_time=$(date -u -d "$stamp" +%s)
    else
      fields=$(rpm -qp --nosignature --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{BUILDTIME}' "$asset" 2>/dev/null) ||
        fail "$asset is not an RPM package"
      read -r package asset_version rpm_release arch asset_time <<<"$fields"
      header_name=$package-$asset_version-$rpm_release.$arch.rpm
      checked=$(rpmkeys --dbpath "$work/rpmdb" --checksig "$asset" 2>&1) || true
      [[ $checked == *": digests signatures OK" ]] ||
        fail "$asset is not signed by the key $key: rpmkeys --checksig says ${checked#*: }"
    fi
    [[ $package == segundos ]] || fail "$asset is the package $package, not segundos"
    [[ $name == "$header_name" ]] || fail "$asset is named $name, but its header makes it $header_name"
    [[ -z $version || $version == "$asset_version" ]] ||
      fail "$release holds assets of two versions: $version and $asset_version ($name)"
    version=$asset_version
    ((asset_time > time)) && time=$asset_time
  done
  [[ -z ${version_of[$version]:-} ]] || fail "$release and ${version_of[$version]} both hold version $version"
  version_of[$version]=$release
  ((time > newest)) && newest=$time
  for asset in "${debs[@]}"; do
    cp "$asset" "$pool/"
    touch -m -d "@$time" "$pool/$(basename "$asset")"
  done
  for asset in "${rpms[@]}"; do
    cp "$asset" "$work/out/rpm/"
    touch -m -d "@$time" "$work/out/rpm/$(basename "$asset")"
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

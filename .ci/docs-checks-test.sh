#!/usr/bin/env bash
# docs-checks-test.sh: runs .ci/install-tables.sh on copies of the READMEs
# and of what it reads of the release (packaging/cpus, the version, the RPM
# release), with one fault planted in each, in a temporary folder, and
# expects each to fail naming the line at fault; the copies as they are must
# pass, and so must its --release on a folder of the assets they name, but
# for one named otherwise. Then
# .ci/rpm-license.sh on the License of cmake/packaging.cmake with an unknown
# identifier, an unknown exception and a deprecated one planted, each of
# which must fail naming it.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
bad() { echo "docs-checks-test.sh: $*" >&2; failed=1; }

# Each case is run in a copy of what the check reads. FILE @@ the sed script
# planting the fault in it @@ the file whose line is named @@ a grep pattern
# of that line @@ what the message says of it. A script - : the copy as it
# is, which must pass.
cases=(
  'README.md @@ - @@ - @@ - @@ -'
  'README.md @@ /_amd64\.deb`/{p;s/amd64/mips64el/g} @@ README.md @@ mips64el @@ is no asset of the release'
  'README.pt-BR.md @@ /-linux-arm\.tar\.gz`/{p;s/qualquer/QUALQUER/} @@ README.pt-BR.md @@ QUALQUER @@ has a row already'
  'README.md @@ /\.s390x\.rpm`/d @@ README.md @@ ^| `segundos @@ no row for segundos-[0-9.]*-[0-9]*\.s390x\.rpm'
  'README.pt-BR.md @@ /-windows-x86_64\.zip`/d @@ README.pt-BR.md @@ ^| `segundos @@ no row for segundos-[0-9.]*-windows-x86_64\.zip'
  'README.md @@ s#\(install \./segundos_[0-9.]*_\)armel#\1armhf# @@ README.md @@ `segundos_[0-9.]*_armel\.deb` @@ names segundos_[0-9.]*_armhf\.deb'
  'README.md @@ s/each of the eight CPUs/each of the nine CPUs/ @@ README.md @@ each of the nine CPUs @@ "each of the nine CPUs": the release has'
  'README.md @@ s/for five of those CPUs/for four of those CPUs/ @@ README.md @@ four of those @@ "The RPM packages, for four of those CPUs": the release has'
  'README.pt-BR.md @@ s/Linux em sete delas/Linux em seis delas/ @@ README.pt-BR.md @@ seis delas @@ "um tarball para Linux em seis delas": the release has'
  'README.pt-BR.md @@ s/cada uma das oito arquiteturas/cada uma das arquiteturas/ @@ README.pt-BR.md @@ ^| `segundos @@ no sentence "cada uma das N arquiteturas"'
  'packaging/cpus @@ $a mips64el mips64el-linux-gnuabi64 mips64el mips64 mips64el 5KEf g++-mips64el-linux-gnuabi64 - @@ README.md @@ ^| `segundos @@ no row for segundos_[0-9.]*_mips64el\.deb'
  'packaging/cpus @@ $a mips64el mips64el-linux-gnuabi64 mips64el mips64 mips64el 5KEf g++-mips64el-linux-gnuabi64 - @@ README.pt-BR.md @@ cada uma das oito @@ "cada uma das oito arquiteturas": the release has 9'
  'packaging/cpus @@ /^s390x /s/ s390x$/ -/ @@ README.md @@ \.s390x\.rpm` @@ segundos-[0-9.]*-[0-9]*\.s390x\.rpm is no asset of the release'
  'CHANGELOG.md @@ 0,/^## \[[0-9.]*\] - [0-9-]*$/s//## [9.9.9] - 2027-01-01/ @@ README.md @@ _amd64\.deb` @@ segundos_[0-9.]*_amd64\.deb is no asset of the release'
  'cmake/packaging.cmake @@ s/^set(CPACK_RPM_PACKAGE_RELEASE 1)$/set(CPACK_RPM_PACKAGE_RELEASE 2)/ @@ README.md @@ \.x86_64\.rpm` @@ segundos-[0-9.]*-1\.x86_64\.rpm is no asset of the release'
)
for case in "${cases[@]}"; do
  planted=${case%% @@ *} rest=${case#* @@ }
  script=${rest%% @@ *} rest=${rest#* @@ }
  named=${rest%% @@ *} rest=${rest#* @@ }
  pattern=${rest%% @@ *} expected=${rest#* @@ }
  tree=$work/tree
  rm -rf "$tree" && mkdir -p "$tree/.ci" "$tree/cmake" "$tree/packaging"
  for file in README.md README.pt-BR.md CHANGELOG.md cmake/packaging.cmake packaging/cpus \
    packaging/cpus.sh .ci/install-tables.sh .ci/readme-version.sh; do
    cp "$file" "$tree/$file"
  done
  if [[ $script == - ]]; then
    if "$tree/.ci/install-tables.sh" >"$work/out" 2>&1; then
      echo "pass, as it should: the READMEs as they are"
    else
      cat "$work/out"; bad "the READMEs as they are fail"
    fi
    continue
  fi
  sed -i "$script" "$tree/$planted"
  if cmp -s "$tree/$planted" "$planted"; then
    bad "$planted: '$script' planted nothing"
    continue
  fi
  line=$(grep -n -m 1 -- "$pattern" "$tree/$named" | cut -d: -f1) ||
    { bad "$named: no line matches '$pattern' once '$script' is planted in $planted"; continue; }
  if "$tree/.ci/install-tables.sh" >"$work/out" 2>&1; then
    cat "$work/out"; bad "$planted with '$script' passes"
  elif grep -q -- "^$tree/$named:$line: .*$expected" "$work/out"; then
    echo "fails, as it should: $planted with '$script': $(grep -- "^$tree/$named:$line: .*$expected" "$work/out" | sed "s#^$tree/##")"
  else
    cat "$work/out"; bad "$planted with '$script' does not fail at $named:$line with '$expected'"
  fi
done

# --release DIR: a folder of empty files named as the rows of README.md,
# with SHA256SUMS and signatures beside them, passes; one asset named
# otherwise fails.
mkdir "$work/release"
sed -n 's/^| `\(segundos[-_][^`]*\)` |.*/\1/p' README.md | while read -r asset; do
  : >"$work/release/$asset" && : >"$work/release/$asset.sha256"
done
: >"$work/release/SHA256SUMS" && : >"$work/release/SHA256SUMS.asc" && : >"$work/release/toolchain.txt"
if .ci/install-tables.sh --release "$work/release" >"$work/out" 2>&1; then
  echo "pass, as it should: --release on a folder of the assets the READMEs name"
else
  cat "$work/out"; bad "--release fails on a folder of the assets the READMEs name"
fi
zip=$(cd "$work/release" && echo segundos-*-windows-x86_64.zip)
mv "$work/release/$zip" "$work/release/${zip/windows-x86_64/win64}"
if .ci/install-tables.sh --release "$work/release" >"$work/out" 2>&1; then
  bad "--release passes with ${zip/windows-x86_64/win64} for $zip"
elif grep -qx "> ${zip/windows-x86_64/win64}" "$work/out" && grep -q "holds other assets" "$work/out"; then
  echo "fails, as it should: --release with ${zip/windows-x86_64/win64} for $zip"
else
  cat "$work/out"; bad "--release with ${zip/windows-x86_64/win64} fails without naming it"
fi

license=$(sed -n 's/^set(CPACK_RPM_PACKAGE_LICENSE "\(.*\)")$/\1/p' cmake/packaging.cmake)
# The expression planted|what the message must name.
planted=(
  "$license AND Segundos-Unknown-1.0|Segundos-Unknown-1.0 is on neither SPDX list"
  "${license/GCC-exception-3.1/Segundos-exception-1.0}|Segundos-exception-1.0 is on neither SPDX list"
  "${license/LGPL-2.1-or-later/LGPL-2.1}|LGPL-2.1 is deprecated"
  "${license/ AND / AND (}|not an SPDX expression"
)
.ci/rpm-license.sh >"$work/out" 2>&1 || { cat "$work/out"; bad "the License as it is fails"; }
for case in "${planted[@]}"; do
  expression=${case%|*} expected=${case##*|}
  if .ci/rpm-license.sh "$expression" >"$work/out" 2>&1; then
    cat "$work/out"; bad "the License '$expression' passes"
  elif grep -qF -- "$expected" "$work/out"; then
    echo "fails, as it should: the License '$expression': $expected"
  else
    cat "$work/out"; bad "the License '$expression' fails without saying '$expected'"
  fi
done
((failed == 0)) || exit 1
echo "docs-checks-test.sh: every planted fault fails, and the files as they are pass"

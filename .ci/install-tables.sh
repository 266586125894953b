#!/usr/bin/env bash
# install-tables.sh [--release DIR] [README...]: checks the install table of each README
# (README.md and README.pt-BR.md when none is named; a name ending in
# .pt-BR.md is read as Portuguese) against the release packaging/cpus makes:
#   - its rows, those whose first cell is a file `segundos...`, name each
#     asset packaging/release.sh makes once, and no other: a .deb for each
#     CPU, a Linux tarball and an .rpm for each whose row has one, the
#     Windows zip and the source tarball, of the last release (the newest
#     dated entry of CHANGELOG.md, .ci/readme-version.sh)
#     and the RPM release of cmake/packaging.cmake; a file a row's other
#     cells name is the one of its first cell;
#   - the counts in words of the CPUs with a .deb, with an .rpm and with a
#     tarball, in the sentences below, are those of the table.
# With --release DIR, the assets packaging/release.sh left in DIR must be
# those it expects, so that the names it makes up are proven against a real
# release. Every fault is named FILE:LINE; any fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
release_dir=
if [[ ${1:-} == --release ]]; then
  (($# >= 2)) || { echo "usage: .ci/install-tables.sh [--release DIR] [README...]" >&2; exit 2; }
  release_dir=$2
  shift 2
fi
(($#)) || set -- "$top/README.md" "$top/README.pt-BR.md"

version=$("$top/.ci/readme-version.sh" "$top")
release=$(sed -n 's/^set(CPACK_RPM_PACKAGE_RELEASE \([0-9]*\))$/\1/p' "$top/cmake/packaging.cmake")
[[ -n $version && -n $release ]] ||
  { echo "install-tables.sh: no version in CHANGELOG.md or no RPM release in cmake/packaging.cmake" >&2; exit 1; }

assets=()
debs=0 tarballs=0 rpms=0
while read -r debian tarball rpm; do
  assets+=("segundos_${version}_$debian.deb")
  debs=$((debs + 1))
  if [[ $tarball != - ]]; then
    assets+=("segundos-$version-linux-$tarball.tar.gz")
    tarballs=$((tarballs + 1))
  fi
  if [[ $rpm != - ]]; then
    assets+=("segundos-$version-$release.$rpm.rpm")
    rpms=$((rpms + 1))
  fi
done < <("$top/packaging/cpus.sh" debian tarball rpm)
# CPack's name for the release-windows build (CMAKE_SYSTEM_NAME and the CPU
# of cmake/mingw-w64-x86_64.cmake), and the dist target's.
assets+=("segundos-$version-windows-x86_64.zip" "segundos-$version.tar.gz")
if [[ -n $release_dir ]]; then
  diff <(printf '%s\n' "${assets[@]}" | LC_ALL=C sort) \
    <(find "$release_dir" -maxdepth 1 -type f ! -name '*.sha256' ! -name '*.asc' ! -name SHA256SUMS \
      ! -name toolchain.txt -printf '%P\n' | LC_ALL=C sort) ||
    { echo "install-tables.sh: $release_dir holds other assets than these (< expected, > found)" >&2; exit 1; }
  echo "install-tables.sh: $release_dir holds the ${#assets[@]} assets expected"
fi

# The sentences that count, as "PREFIX|SUFFIX|HOW MANY": the number in words
# stands between PREFIX and SUFFIX, which may wrap over lines.
english_counts=(
  "each of the|CPUs|$debs"
  "an RPM package for the|that|$rpms"
  "a tarball for Linux on|(|$tarballs"
  "The RPM packages, for|of those CPUs|$rpms"
)
portuguese_counts=(
  "cada uma das|arquiteturas|$debs"
  "um pacote RPM para as|em que|$rpms"
  "um tarball para Linux em|delas|$tarballs"
  "Os pacotes RPM, para|dessas arquiteturas|$rpms"
)
english_numbers="one two three four five six seven eight nine ten eleven twelve"
portuguese_numbers="uma duas três quatro cinco seis sete oito nove dez onze doze"

failed=0
for readme in "$@"; do
  if [[ $readme == *.pt-BR.md ]]; then
    counts=("${portuguese_counts[@]}") numbers=$portuguese_numbers
  else
    counts=("${english_counts[@]}") numbers=$english_numbers
  fi
  LC_ALL=C awk -v file="$readme" -v assets="${assets[*]}" -v counts="$(printf '%s\n' "${counts[@]}")" \
    -v numbers="$numbers" '
    function fault(line, what) { printf "%s:%d: %s\n", file, line, what; failed = 1 }
    BEGIN {
      n = split(assets, list, " ")
      for (i = 1; i <= n; i++) wanted[list[i]] = 1
      split(numbers, words, " ")
      for (i = 1; i in words; i++) number[words[i]] = i
    }
    # The text, each line trimmed and joined by one space, and where each
    # line starts in it.
    { line = $0; gsub(/[ \t]+/, " ", line); sub(/^ /, "", line); sub(/ $/, "", line)
      start[NR] = length(text) + 1; text = text line " " }
    /^\| `segundos[-_][^`]*` \|/ {
      split($0, cells, "|")
      asset = cells[2]; gsub(/^ *`|` *$/, "", asset)
      if (!first) first = NR
      if (!(asset in wanted)) fault(NR, asset " is no asset of the release")
      else if (asset in row) fault(NR, asset " has a row already, at line " row[asset])
      else row[asset] = NR
      rest = substr($0, index($0, cells[2]) + length(cells[2]))
      while (match(rest, /segundos[-_][0-9A-Za-z._-]*\.(deb|rpm|tar\.gz|zip)/)) {
        named = substr(rest, RSTART, RLENGTH)
        if (named != asset) fault(NR, "the row of " asset " names " named)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }
    END {
      for (i = 1; i <= n; i++)
        if (!(list[i] in row)) fault(first, "no row for " list[i] ", an asset of the release")
      m = split(counts, sentences, "\n")
      for (i = 1; i <= m; i++) {
        split(sentences[i], part, "|")
        found = 0; rest = text; offset = 0
        while ((at = index(rest, part[1] " ")) > 0) {
          after = substr(rest, at + length(part[1]) + 1)
          word = after; sub(/ .*/, "", word)
          tail = substr(after, length(word) + 2)
          if (substr(tail, 1, length(part[2])) == part[2]) {
            found++
            for (l = NR; l > 1 && start[l] > offset + at; l--) ;
            if (number[word] != part[3])
              fault(l, "\"" part[1] " " word " " part[2] "\": the release has " part[3])
          }
          offset += at; rest = substr(rest, at + 1)
        }
        if (!found) fault(first, "no sentence \"" part[1] " N " part[2] "\" giving a count of " part[3])
      }
      exit failed
    }' "$readme" || failed=1
done
((failed == 0)) || { echo "install-tables.sh: the install tables are not the release's (above)" >&2; exit 1; }
echo "install-tables.sh: $# READMEs list the ${#assets[@]} assets of the release, $debs CPUs, $rpms RPMs, $tarballs tarballs"

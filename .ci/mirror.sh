#!/usr/bin/env bash
# mirror.sh: prints the machine's own Debian mirror, the first source of its
# apt sources (deb822 .sources files, then one-line .list files) for the
# release the machine runs; nothing where it has none.
set -euo pipefail
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
shopt -s nullglob
deb822=(/etc/apt/sources.list.d/*.sources)
one_line=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
shopt -u nullglob
{
  ((${#deb822[@]} == 0)) || awk -v want="$codename" '
    BEGIN { RS = "" }
    { uri = ""; hit = 0
      for (i = 1; i <= NF; i++) {
        if ($i == "URIs:") uri = $(i + 1)
        if ($i == "Suites:") for (j = i + 1; j <= NF && $j !~ /:$/; j++) if ($j == want) hit = 1
      }
      if (hit && uri != "") print uri }' "${deb822[@]}"
  for file in "${one_line[@]}"; do
    [[ -f $file ]] || continue
    awk -v want="$codename" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == want) print $2 }' "$file"
  done
} | sed -n 1p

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
# The URIs of the stanzas (runs of lines between empty ones) of the deb822
# files given whose Suites hold the machine's release: the word after
# "URIs:", the words after "Suites:" up to the next field name.
deb822_uris() {
  local file line words=() more
  for file; do
    words=()
    while IFS= read -r line || [[ -n $line ]]; do
      if [[ -n $line ]]; then
        read -ra more <<<"$line"
        words+=(${more[@]+"${more[@]}"})
        continue
      fi
      stanza_uri ${words[@]+"${words[@]}"}
      words=()
    done <"$file"
    stanza_uri ${words[@]+"${words[@]}"}
  done
}
# The URI of the stanza whose words are given, where it is for the release.
stanza_uri() {
  local words=("$@") uri='' hit='' i j
  for ((i = 0; i < ${#words[@]}; i++)); do
    if [[ ${words[i]} == URIs: ]]; then uri=${words[i + 1]:-}; fi
    if [[ ${words[i]} == Suites: ]]; then
      for ((j = i + 1; j < ${#words[@]}; j++)); do
        [[ ${words[j]} != *: ]] || break
        [[ ${words[j]} != "$codename" ]] || hit=yes
      done
    fi
  done
  [[ -z $hit || -z $uri ]] || echo "$uri"
}
{
  ((${#deb822[@]} == 0)) || deb822_uris "${deb822[@]}"
  for file in "${one_line[@]}"; do
    [[ -f $file ]] || continue
    awk -v want="$codename" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == want) print $2 }' "$file"
  done
} | sed -n 1p

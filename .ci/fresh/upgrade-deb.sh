#!/usr/bin/env bash
# upgrade-deb.sh install VERSION FINGERPRINT SECTION
# upgrade-deb.sh upgrade VERSION
# The steps of an upgrade row of .ci/fresh/fresh.py in a fresh system, where
# /srv/segundos is the repository of the old version alone, served at
# file:///srv/segundos, and /srv/segundos-new the one made again with both.
#   install  as the user admin (made here, who may use sudo), the commands
#            of SECTION (a README's apt commands, that address in place of
#            its placeholder): the key and the source installed,
#            then segundos, which must be VERSION; the keyring must hold
#            the key FINGERPRINT alone. The files of the package go to
#            /old-files.
#   upgrade  the new repository put in the old one's place; apt-get update
#            && apt-get upgrade must bring VERSION, whose program prints
#            the bytes of tests/output-123456; no file of the old package
#            that the new one dropped is left; then apt-get purge must
#            leave none of its files.
set -euo pipefail
version_is() {
  local have
  have=$(dpkg-query -W -f '${Version}' segundos)
  echo "### segundos $have installed"
  [[ $have == "$1" ]] || { echo "### segundos $have, not $1"; exit 1; }
}
case $1 in
  install)
    useradd --no-log-init --create-home --shell /bin/bash admin
    printf '%s\n' 'admin ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += "DEBIAN_FRONTEND"' >/etc/sudoers.d/admin
    chmod 0440 /etc/sudoers.d/admin
    # shellcheck disable=SC2016 # the commands run in the admin's shell
    runuser -u admin -- bash -c 'set -euo pipefail && cd && . "$1"' bash "$4" </dev/null
    keys=$(gpg --batch --show-keys --with-colons /etc/apt/keyrings/segundos.gpg 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }')
    [[ $keys == "$3" ]] || { echo "### the keyring holds $keys, not the key $3 alone"; exit 1; }
    version_is "$2"
    dpkg -L segundos >/old-files
    ;;
  upgrade)
    rm -rf /srv/segundos
    mv /srv/segundos-new /srv/segundos
    apt-get update -q
    apt-get upgrade -q
    version_is "$2"
    /fresh/check-program.sh segundos
    dpkg -L segundos >/new-files
    left=0
    dropped=$(LC_ALL=C comm -23 <(LC_ALL=C sort /old-files) <(LC_ALL=C sort /new-files))
    echo "### files: $(wc -l </old-files) before, $(wc -l </new-files) after, $(grep -c . <<<"$dropped") dropped"
    while read -r file; do
      [[ -n $file ]] || continue
      if [[ -e $file && ! -d $file ]]; then
        echo "### left behind by the upgrade: $file"
        left=1
      elif [[ ! -e $file ]]; then
        echo "### removed by the upgrade: $file"
      fi
    done <<<"$dropped"
    apt-get purge -q segundos
    while read -r file; do
      if [[ -e $file && ! -d $file ]]; then
        echo "### left behind by the purge: $file"
        left=1
      fi
    done </new-files
    [[ ! -e /usr/share/doc/segundos ]] || { echo "### left behind by the purge: /usr/share/doc/segundos"; left=1; }
    ((left == 0)) || exit 1
    echo "### upgraded, then purged, and none of its files is left"
    ;;
  *) echo "usage: upgrade-deb.sh install VERSION FINGERPRINT SECTION | upgrade VERSION" >&2; exit 2 ;;
esac

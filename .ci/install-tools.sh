#!/usr/bin/env bash
# install-tools.sh [PACKAGE...]: installs with apt-get the Debian packages
# named, or with none named, the package of every tool in .ci/tools and of
# every CPU's compiler in packaging/cpus that this machine lacks; through sudo
# unless run as root. packaging/cpus.sh, which reads the compilers, runs
# /usr/bin/python3: a system without it (a minimal Debian) gets python3
# first, then the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
((EUID == 0)) || as_root=(sudo)
updated=
install() {
  [[ -n $updated ]] || "${as_root[@]}" apt-get update -q
  updated=1
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
}

missing=("$@")
if ((${#missing[@]} == 0)); then
  [[ -x /usr/bin/python3 ]] || install python3
  while read -r need package; do
    [[ -z $need || $need == \#* ]] && continue
    if [[ $need == /* ]]; then
      [[ -e $need ]] || missing+=("$package")
    else
      # A tool in sbin counts too, which a user's PATH may lack.
      PATH=$PATH:/usr/sbin:/sbin command -v "$need" >/dev/null 2>&1 || missing+=("$package")
    fi
  done < <(cat .ci/tools; packaging/cpus.sh triplet compiler | sed 's/ /-g++ /')
fi
if ((${#missing[@]} == 0)); then
  echo "install-tools.sh: every tool is installed"
  exit 0
fi
install "${missing[@]}"

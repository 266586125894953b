#!/usr/bin/env bash
# static-missing.sh: in /src, built plain by "Run it", the program must be
# linked dynamically; then, with the static C++ library removed, a configure
# with -DSEGUNDOS_STATIC=ON must fail and name the package that had it.
set -euo pipefail
cd /src
readelf -d build/segundos | grep 'NEEDED.*libstdc++'
shopt -s nullglob
libraries=(/usr/lib/gcc/*/*/libstdc++.a)
((${#libraries[@]})) || { echo "### no libstdc++.a to remove"; exit 1; }
package=$(dpkg -S "${libraries[@]}" | cut -d : -f 1 | sort -u)
echo "### libstdc++.a is in $package"
rm -v "${libraries[@]}"
if cmake -S . -B build-static -DSEGUNDOS_STATIC=ON >configure.log 2>&1; then
  cat configure.log
  echo "### the configure with SEGUNDOS_STATIC=ON and no libstdc++.a did not fail"
  exit 1
fi
cat configure.log
grep -qF -- "$package" configure.log || { echo "### the configure does not name $package"; exit 1; }
echo "### the configure failed, naming $package"

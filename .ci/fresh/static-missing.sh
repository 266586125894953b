#!/usr/bin/env bash
# static-missing.sh: in /src, built plain by "Run it", the program must be
# linked dynamically; then, with the static C++ library removed, a configure
# with -DSEGUNDOS_STATIC=ON must fail and name the package that has it.
set -euo pipefail
cd /src
readelf -d build/segundos | grep NEEDED
rm -v /usr/lib/gcc/*/*/libstdc++.a
if cmake -S . -B build-static -DSEGUNDOS_STATIC=ON >configure.log 2>&1; then
  cat configure.log
  echo "### the configure with SEGUNDOS_STATIC=ON and no libstdc++.a did not fail"
  exit 1
fi
cat configure.log

#!/usr/bin/env bash
# dynamic-build.sh: the plain build in /src again, with the static C++ library
# removed; it must link dynamically and still print the right bytes.
set -euo pipefail
cd /src
rm -v /usr/lib/gcc/*/*/libstdc++.a
cmake -S . -B build-dynamic
cmake --build build-dynamic
readelf -d build-dynamic/segundos | grep NEEDED
/fresh/check-program.sh build-dynamic/segundos

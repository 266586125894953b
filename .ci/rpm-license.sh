#!/usr/bin/env bash
# rpm-license.sh [EXPRESSION]: checks the License of the .rpm, as
# cmake/packaging.cmake sets it (CPACK_RPM_PACKAGE_LICENSE), or EXPRESSION:
# it must parse as an SPDX license expression, and every license and
# exception it names must be on the SPDX lists, not deprecated. The lists and
# the parser are the versions .ci/spdx/package-lock.json pins, with their
# integrity hashes, installed from the npm registry by `npm ci` into a
# temporary folder, npm's cache and logs in there too; it is removed at the
# end. Needs node, npm and the npm registry.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
  expression=$1
else
  mapfile -t found < <(sed -n 's/^set(CPACK_RPM_PACKAGE_LICENSE "\(.*\)")$/\1/p' cmake/packaging.cmake)
  ((${#found[@]} == 1)) ||
    { echo "rpm-license.sh: cmake/packaging.cmake sets CPACK_RPM_PACKAGE_LICENSE ${#found[@]} times, not once, in a line of its own" >&2; exit 1; }
  expression=${found[0]}
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp .ci/spdx/package.json .ci/spdx/package-lock.json .ci/spdx/license.js .ci/spdx/versions.js "$work/"
if ! (cd "$work" && npm ci --cache "$work/npm-cache" --ignore-scripts --no-audit --no-fund \
  --loglevel error >"$work/npm.log" 2>&1); then
  cat "$work/npm.log" >&2
  echo "rpm-license.sh: npm ci failed (above)" >&2
  exit 1
fi
echo "the SPDX lists: $(node "$work/versions.js")"
if ! node "$work/license.js" "$expression"; then
  echo "rpm-license.sh: the RPM License is wrong: $expression" >&2
  exit 1
fi

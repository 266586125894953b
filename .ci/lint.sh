#!/usr/bin/env bash
# lint.sh: shellcheck on every shell script, pyflakes on the Python and
# clang-format on the C++, all as Debian 12 has them, the version in the
# READMEs' file names, their install tables against the release
# (install-tables.sh), the RPM License against the SPDX lists
# (rpm-license.sh), and both checks on planted faults
# (docs-checks-test.sh); any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t shell < <(git ls-files | while read -r file; do
  case $file in
    *.sh) echo "$file" ;;
    *) if [[ -f $file ]] && head -n 1 "$file" | grep -qE '^#!.*\b(ba)?sh\b'; then echo "$file"; fi ;;
  esac
done)
mapfile -t python < <(git ls-files '*.py')
mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' '*.h')

echo "shellcheck -S warning: ${shell[*]}"
shellcheck -S warning "${shell[@]}"
echo "pyflakes: ${python[*]}"
/usr/bin/python3 -m pyflakes "${python[@]}"
echo "clang-format --dry-run -Werror: ${cxx[*]}"
clang-format --dry-run -Werror "${cxx[@]}"
# The READMEs name the files of the last release.
version=$(.ci/readme-version.sh)
echo "the version in the READMEs' file names: $version"
if grep -noE "segundos[-_][0-9]+\.[0-9]+\.[0-9]+" README.md README.pt-BR.md | grep -vE "[-_]${version//./\\.}\$"; then
  echo "lint: the lines above name another version than $version" >&2
  exit 1
fi
.ci/install-tables.sh
.ci/rpm-license.sh
.ci/docs-checks-test.sh
echo "lint: clean"

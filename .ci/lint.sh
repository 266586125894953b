#!/usr/bin/env bash
# lint.sh: shellcheck on every shell script, pyflakes on the Python and
# clang-format on the C++, all as Debian 12 has them; the READMEs' install
# tables, counts and version in file names and the release-CPU presets
# against packaging/cpus (packaging/tables.py check), the RPM License against
# the SPDX lists (rpm-license.sh), and both checks on planted faults
# (docs-checks-test.py); any finding fails.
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
/usr/bin/python3 packaging/tables.py check
.ci/rpm-license.sh
/usr/bin/python3 .ci/docs-checks-test.py
echo "lint: clean"

#!/usr/bin/env bash
# lint.sh: shellcheck on every shell script, pyflakes on the Python and
# clang-format on the C++, all as Debian 12 has them; any finding fails.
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
echo "lint: clean"

#!/usr/bin/env bash
# The configured manual pages as man shows them at every terminal width from
# 60 to 200 columns: the prompt and the label each whole on one line, exactly
# as the program writes them in the C notation the pages use; no word of the
# Portuguese page broken at a line end; no warning from man --warnings.
#
# Usage: .ci/man-pages.sh [BUILD_DIR]   (default: build beside .ci)
# BUILD_DIR is a configured build: BUILD_DIR/generated/man/segundos.1 and
# BUILD_DIR/generated/man/pt_BR/segundos.1.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
# The prompt and the label as the program writes them (tests/output-123456),
# in the C notation the pages quote them in.
expected=$(dirname "$0")/../tests/output-123456
prompt=$(head -n 1 "$expected")
label=$(sed -n '2s/[0-9]*$//p' "$expected")
prompt="\"${prompt//$'\t'/\\t}\""
label="\"${label//$'\t'/\\t}\""
# What grotty prints for a hyphen that groff adds at a line break.
hyphen=$'\u2010'

# The same rendering whoever runs it: a fixed locale, no pager, no options
# from the environment, no formatting kept in a pipe.
export LC_ALL=C.UTF-8 MANPAGER=cat PAGER=cat
unset MANOPT MANROFFOPT MAN_KEEP_FORMATTING GROFF_SGR MANSECT LANGUAGE

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

failed=0
fail() {
  printf '%s at MANWIDTH=%s: %s\n' "$page" "$width" "$1" >&2
  failed=1
}

# count TEXT FIXED: how many times the fixed string occurs in TEXT.
count() { { grep -oF -- "$2" <<<"$1" || true; } | wc -l; }

for page in "$build/generated/man/segundos.1" "$build/generated/man/pt_BR/segundos.1"; do
  if [[ ! -s $page ]]; then
    echo "$page: not there; configure $build with cmake first" >&2
    exit 1
  fi
  case $page in */pt_BR/*) portuguese=1 ;; *) portuguese=0 ;; esac
  for width in $(seq 60 200); do
    text=$(MANWIDTH=$width man --warnings -l "$page" 2>"$errors") ||
      fail "man failed"
    if [[ -s $errors ]]; then
      fail "man --warnings: $(tr '\n' ' ' <"$errors")"
    fi
    longest=$(wc -L <<<"$text")
    if ((longest > width)); then
      fail "a line of $longest columns"
    fi
    # Every quoted prompt or label, wherever lines break, must be the exact
    # text on one line; and each page quotes both at least once.
    flat=$(tr -s ' \n' '  ' <<<"$text")
    for exact in "$prompt" "$label"; do
      read -r word _ <<<"${exact#\"}"
      quoted=$({ grep -oE "\" ?$word" <<<"$flat" || true; } | wc -l)
      whole=$(count "$text" "$exact")
      if ((whole == 0)); then
        fail "no line holds $exact"
      elif ((quoted != whole)); then
        fail "$quoted quoted $word texts, $whole of them exactly $exact on one line:
$(grep -n -C1 -F -- "$word" <<<"$text")"
      fi
    done
    if ((portuguese)); then
      # A hyphen groff added, or a break after a hyphen of the text (Portuguese
      # would repeat that hyphen on the next line, which groff cannot do).
      broken=$(grep -nE -- "(${hyphen}|[[:alpha:]]-)\$" <<<"$text") || true
      if [[ -n $broken ]]; then
        fail "words broken at line ends:
$broken"
      fi
    fi
  done
done

if ((failed)); then
  exit 1
fi
echo "man pages at widths 60 to 200: ok"

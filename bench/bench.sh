#!/usr/bin/env bash
# bench.sh [SEGUNDOS] [RUNS]
#
# What one run of segundos costs, beside coreutils' true and an awk one-liner
# that prints the same bytes, all with the input 123456:
#   instructions  user-space instructions of one run (valgrind --tool=callgrind)
#   peak KiB      peak resident memory of one run (/usr/bin/time), least of 5
#   us/run        wall time of one run, averaged over a loop of RUNS runs
# Each figure is also given as a ratio to that of true.
set -euo pipefail

segundos=${1:-build/segundos}
runs=${2:-2000}
for tool in valgrind /usr/bin/time awk /usr/bin/true; do
  command -v "$tool" >/dev/null || { echo "bench.sh: needs $tool" >&2; exit 2; }
done
[[ -x $segundos ]] || { echo "bench.sh: no executable at $segundos; build it first" >&2; exit 2; }

# The prompt and the label, from the bytes the program must write.
expected=$(dirname "$0")/../tests/output-123456
PROMPT=$(head -n 1 "$expected")
LABEL=$(sed -n '2s/[0-9]*$//p' "$expected")
export PROMPT LABEL
awk_program='BEGIN { printf "%s", ENVIRON["PROMPT"] }
{ h = $1 + 0; printf "\n%s%d", ENVIRON["LABEL"], int(h / 10000) % 100 * 3600 + int(h / 100) % 100 * 60 + h % 100; exit }'
awk_bin=$(command -v awk)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input
printf '123456\n' > "$input"

# Sets cmd to the command line of the program with the name $1.
command_for() {
  case $1 in
    segundos) cmd=("$segundos") ;;
    true) cmd=(/usr/bin/true) ;;
    awk) cmd=("$awk_bin" "$awk_program") ;;
  esac
}

# The comparison is void unless awk prints what segundos does.
command_for segundos; "${cmd[@]}" < "$input" > "$work/segundos.out" || true
command_for awk; "${cmd[@]}" < "$input" > "$work/awk.out"
cmp -s "$work/segundos.out" "$work/awk.out" || { echo "bench.sh: awk and segundos disagree" >&2; exit 1; }

instructions() {
  command_for "$1"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "${cmd[@]}" < "$input" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

peak_kib() {
  local i kib least=
  command_for "$1"
  for i in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$work/time" "${cmd[@]}" < "$input" > /dev/null || true
    kib=$(tail -n 1 "$work/time")
    [[ -z $least || $kib -lt $least ]] && least=$kib
  done
  echo "$least"
}

us_per_run() {
  local i start end
  command_for "$1"
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "${cmd[@]}" < "$input" > /dev/null || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

declare -A ins mem wall
for name in segundos true awk; do
  ins[$name]=$(instructions "$name")
  mem[$name]=$(peak_kib "$name")
  wall[$name]=$(us_per_run "$name")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "segundos: $segundos; input 123456; wall time over $runs runs; ratios to true"
printf '%-9s %13s %6s %9s %6s %7s %6s\n' program instructions ratio "peak KiB" ratio us/run ratio
for name in segundos true awk; do
  printf '%-9s %13s %6s %9s %6s %7s %6s\n' "$name" \
    "${ins[$name]}" "$(ratio "${ins[$name]}" "${ins[true]}")" \
    "${mem[$name]}" "$(ratio "${mem[$name]}" "${mem[true]}")" \
    "${wall[$name]}" "$(ratio "${wall[$name]}" "${wall[true]}")"
done

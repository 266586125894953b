#!/usr/bin/env bash
# hardening.sh DIR: checks that each release program is hardened, from the
# build folders of the tree this script is in and the release assets in
# DIR, and prints a table, one row for each CPU of packaging/cpus (its build
# folder build-release-CPU, or build-release where no such preset is) and one
# for Windows (build-release-windows). Each cell is pass, FAIL or n/a; any
# FAIL fails the script; a CPU whose preset has no workflow preset, which
# release.sh would not build, is shown as not released. packaging/release.sh runs the copy of its own clone
# of the commit, over that clone's build folders and the assets it staged,
# before anything is signed; by hand, run it after the release workflows
# (`cmake --workflow --preset release-...`) with DIR their assets.
#   canary     the unstripped program's own main calls __stack_chk_fail
#              (its disassembly by the CPU's objdump): a canary in the
#              program's code, not only in the C library's
#   fortify    the compile line of segundos.cpp defines _FORTIFY_SOURCE once
#              after any -U, optimised, at the level the compiler's C library
#              gives when 3 is asked for (its headers' own level)
#   calls      the program's calls, in its object file, to functions the C
#              library fortifies: how many of them are the __*_chk kind, or
#              "none" where it makes no such call (shown, not judged: a call
#              whose buffer size is unknown stays the plain one)
#   clash      -fstack-clash-protection on the compile line, where the
#              compiler takes it
#   cf         -fcf-protection on the compile line, where the compiler takes
#              it (x86). Only the compile line can show it: libstdc++.a
#              carries no IBT/SHSTK property note, so no static program has
#              the note
#   relro, nx  in the stripped program of each .deb and tarball in DIR: a
#              GNU_RELRO program header, and a GNU_STACK that is RW, not RWE
#              (readelf -lW); for the zip's .exe: DYNAMIC_BASE with a .reloc
#              section to move it by, and NX_COMPAT (objdump -p)
# The program is not a PIE where it is static: the table does not ask for
# one.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# == 1)) || { echo "usage: .ci/hardening.sh DIR" >&2; exit 2; }
dir=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t configure_presets < <(cmake --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
mapfile -t workflow_presets < <(cmake --workflow --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')
has_preset() { [[ " ${configure_presets[*]} " == *" $1 "* ]]; }
has_workflow() { [[ " ${workflow_presets[*]} " == *" $1 "* ]]; }

# The compile line of segundos.cpp in the build folder $1, one argument a
# line: the compiler first, the object file's absolute path second.
compile_line() {
  python3 - "$1/compile_commands.json" <<'EOF'
import json, os, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("src/segundos.cpp"):
        args = entry.get("arguments") or shlex.split(entry["command"])
        print(args[0])
        print(os.path.join(entry["directory"], args[args.index("-o") + 1]))
        print("\n".join(args[1:]))
        break
else:
    sys.exit("no compile line of src/segundos.cpp")
EOF
}

# Whether the compiler $1 takes the flag $2 with no warning.
takes() { "$1" -Werror "$2" -x c++ -c -o /dev/null - <<<'int main() { return 0; }' 2>/dev/null; }

# The _FORTIFY_SOURCE level the C library of the compiler $1 gives when 3 is
# asked for, as its headers define it (glibc, MinGW-w64); 0 where none.
header_level() {
  printf '#include <cstring>\nlevel __USE_FORTIFY_LEVEL __MINGW_FORTIFY_LEVEL\n' |
    "$1" -E -P -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -x c++ - 2>/dev/null |
    awk '$1 == "level" { for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+$/) level = $i }
      END { print level + 0 }'
}

# The fortify cell for the compile line in the file $1 and compiler $2.
fortify_cell() {
  local want
  want=$(header_level "$2")
  awk -v want="$want" '
    $0 == "-U_FORTIFY_SOURCE" { level = ""; defined = 0; next }
    /^-D_FORTIFY_SOURCE(=|$)/ { defined++; level = $0; sub(/^-D_FORTIFY_SOURCE=?/, "", level); if (level == "") level = 1 }
    /^-O/ { optimised = ($0 != "-O0") }
    END {
      if (want == 0) { print "n/a"; exit }
      if (defined > 1) { print "FAIL(twice)"; exit }
      if (!defined) { print "FAIL(none)"; exit }
      if (!optimised) { print "FAIL(-O0)"; exit }
      print (level == want ? "pass" : "FAIL") "(=" level ")" }' "$1"
}

# The calls cell: the undefined symbols of the object file $2 (read by
# $1nm) against the __*_chk functions of the C library of the compiler $3
# (glibc's libc.a; with MinGW-w64, GCC's libssp.a).
calls_cell() {
  local prefix=$1 object=$2 compiler=$3 library chk=$work/chk
  : >"$chk"
  for library in libc.a libssp.a; do
    library=$("$compiler" -print-file-name="$library")
    [[ $library == /* ]] || continue
    "${prefix}nm" --defined-only "$library" 2>/dev/null | awk '$3 ~ /^__.+_chk$/ { print $3 }' >>"$chk"
  done
  [[ -s $chk ]] || { echo "FAIL(no C library)"; return; }
  "${prefix}nm" -u "$object" | awk -v chk="$chk" '
    BEGIN { while ((getline name < chk) > 0) { fortified[name] = 1; plain[substr(name, 3, length(name) - 6)] = 1 } }
    $2 in fortified { f++ } $2 in plain { p++ }
    END { print (f + p ? f + 0 "/" f + p : "none") }'
}

# A compile-line cell for the flag -f$3 in the line in $1: pass where the
# last of -f$3, -f$3=... and -fno-$3 is -f$3 (or -f$3=full), n/a where the
# compiler $2 refuses it, else FAIL.
flag_cell() {
  local last
  last=$(grep -E -- "^-f(no-)?$3(=.*)?\$" "$1" | tail -n 1)
  if [[ $last == "-f$3" || $last == "-f$3=full" ]]; then echo pass
  elif takes "$2" "-f$3"; then echo FAIL
  else echo n/a
  fi
}

# The relro and nx cells of the ELF programs given, each "pass" or "FAIL".
elf_cells() {
  local program relro=pass nx=pass
  (($#)) || { echo "FAIL(none) FAIL(none)"; return; }
  for program; do
    readelf -lW "$program" >"$work/headers"
    grep -q '^ *GNU_RELRO ' "$work/headers" || relro=FAIL
    [[ $(awk '$1 == "GNU_STACK" { print $7 }' "$work/headers") == RW ]] || nx=FAIL
  done
  echo "$relro $nx"
}

# The stripped programs of the .deb and tarball of the Debian CPU $1 and
# tarball CPU $2 (- for none), extracted under $work, one a line.
packaged_programs() {
  local debian=$1 tarball=$2 asset out
  shopt -s nullglob
  local assets=("$dir"/segundos_*_"$debian".deb)
  [[ $tarball == - ]] || assets+=("$dir"/segundos-*-linux-"$tarball".tar.gz)
  shopt -u nullglob
  for asset in "${assets[@]}"; do
    out=$work/$(basename "$asset")
    mkdir -p "$out"
    case $asset in
      *.deb) dpkg-deb -x "$asset" "$out" ;;
      *) tar -xzf "$asset" -C "$out" ;;
    esac
    find "$out" -path '*/bin/segundos' -type f
  done
}

failed=0
rows=()
row() {
  rows+=("$(printf '%-8s %-22s %-6s %-12s %-5s %-12s %-12s %-5s %-4s %s' "$@")")
  [[ "$*" != *FAIL* ]] || failed=1
}
row cpu build canary fortify calls clash cf relro nx packages

mapfile -t cpus < <(packaging/cpus.sh debian triplet tarball)
cpus+=("windows x86_64-w64-mingw32 -")
for line in "${cpus[@]}"; do
  read -r debian triplet tarball <<<"$line"
  preset=release-$debian
  has_preset "$preset" || preset=release
  build=build-$preset
  # A CPU with no release workflow is not released (a scratch clone that
  # keeps a few): there is nothing of it to check.
  if ! has_workflow "$preset"; then
    row "$debian" "$build" - - - - - - - "not released: no workflow preset $preset"
    continue
  fi
  prefix=$triplet-
  program=$build/segundos
  [[ $debian == windows ]] && program+=.exe
  canary=FAIL
  if [[ -f $program ]]; then
    "${prefix}objdump" -d --disassemble=main "$program" >"$work/main"
    if grep -q '<__stack_chk_fail' "$work/main"; then canary=pass; fi
  fi
  if [[ -f $build/compile_commands.json ]]; then
    compile_line "$build" >"$work/line"
    compiler=$(sed -n 1p "$work/line")
    object=$(sed -n 2p "$work/line")
    fortify=$(fortify_cell "$work/line" "$compiler")
    calls=$(calls_cell "$prefix" "$object" "$compiler")
    clash=$(flag_cell "$work/line" "$compiler" stack-clash-protection)
    cf=$(flag_cell "$work/line" "$compiler" cf-protection)
  else
    fortify=FAIL-no-line calls=- clash=FAIL-no-line cf=FAIL-no-line
  fi
  if [[ $debian == windows ]]; then
    shopt -s nullglob
    zips=("$dir"/segundos-*-windows-*.zip)
    shopt -u nullglob
    relro=FAIL nx=FAIL names=
    if ((${#zips[@]} == 1)); then
      unzip -q "${zips[0]}" -d "$work/zip"
      exe=$(find "$work/zip" -name segundos.exe -type f)
      "${prefix}objdump" -p "$exe" >"$work/pe"
      "${prefix}objdump" -h "$exe" >>"$work/pe"
      grep -qw DYNAMIC_BASE "$work/pe" && grep -q ' \.reloc ' "$work/pe" && relro=pass
      grep -qw NX_COMPAT "$work/pe" && nx=pass
      names=$(basename "${zips[0]}")
    fi
    row "$debian" "$build" "$canary" "$fortify" "$calls" "$clash" "$cf" "$relro" "$nx" "${names:-no zip}"
  else
    mapfile -t programs < <(packaged_programs "$debian" "$tarball")
    cells=$(elf_cells "${programs[@]}")
    read -r relro nx <<<"$cells"
    names=$(printf '%s\n' "${programs[@]}" | sed "s#^$work/##; s#/.*##" | paste -sd ,)
    want=2
    [[ $tarball != - ]] || want=1
    ((${#programs[@]} == want)) || relro=FAIL nx=FAIL
    row "$debian" "$build" "$canary" "$fortify" "$calls" "$clash" "$cf" "$relro" "$nx" "${names:-none}"
  fi
done

printf '%s\n' "${rows[@]}"
if ((failed)); then
  echo "hardening.sh: a release program is not hardened: the FAIL cells above" >&2
  exit 1
fi
echo "hardening.sh: every release program hardened"

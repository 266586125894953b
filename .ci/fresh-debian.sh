#!/usr/bin/env bash
# fresh-debian.sh: the README's own commands, read from README.md, run as a
# newcomer would on minimal Debian systems made with debootstrap, as root
# (so the README's "sudo" does nothing):
#   12 bookworm  "Run it" alone: the plain build works with no Python. Then a
#                build with no static C++ library, which must link dynamically.
#   11 bullseye  "Run it" and "Test it with CMake before 3.25": the oldest
#                CMake at hand.
#   13 trixie    "Test it": the newest compiler, warnings as errors, and no
#                test may be skipped.
# With --packages DIR, first, before any compiler is there:
#   12 bookworm  the .deb from DIR installed with apt-get, run, its manual
#                pages found in English and Portuguese, then purged, leaving
#                none of its files.
#   11 bullseye  the tarball from DIR unpacked and its program run.
# The systems are made and run side by side; each one's log is printed.
# Needs root, debootstrap, unshare and the network to the machine's Debian
# mirror, which is read from its apt sources.
set -euo pipefail
cd "$(dirname "$0")/.."

expected=$(printf ' Digite a hora no formato \tHHMMSS  \nOtotal de segundos eh: 45296')

# The machine's own Debian mirror: the first source for its release.
mirror() {
  local codename deb822=() one_line=()
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  shopt -s nullglob
  deb822=(/etc/apt/sources.list.d/*.sources)
  one_line=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  {
    ((${#deb822[@]} == 0)) || awk -v want="$codename" '
      BEGIN { RS = "" }
      { uri = ""; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i == "URIs:") uri = $(i + 1)
          if ($i == "Suites:") for (j = i + 1; j <= NF && $j !~ /:$/; j++) if ($j == want) hit = 1
        }
        if (hit && uri != "") print uri }' "${deb822[@]}"
    for file in "${one_line[@]}"; do
      [[ -f $file ]] || continue
      awk -v want="$codename" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == want) print $2 }' "$file"
    done
  } | sed -n 1p
}

# The commands in the fenced blocks of the README section titled $1.
section() {
  awk -v want="$1" '
    /^#+ / { title = $0; sub(/^#+ /, "", title); inside = (title == want); next }
    /^```/ { fenced = !fenced; next }
    inside && fenced && NF' README.md
}

# Runs the commands $2 in the system at $1 as a root login shell would, with
# /proc and a pty file system of its own, both gone when it ends.
in_root() {
  unshare --mount --propagation private bash -euc '
    root=$1
    mount -t proc proc "$root/proc"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
      HOME=/root TERM=xterm DEBIAN_FRONTEND=noninteractive \
      bash -euo pipefail -c "sudo() { \"\$@\"; }; cd /src; $2"' in_root "$@"
}

# Makes a minimal system of suite $1 at $2 with this source tree in /src.
make_root() {
  debootstrap --variant=minbase "$1" "$2" "$mirror" >"$2.debootstrap.log" 2>&1 ||
    { cat "$2.debootstrap.log"; return 1; }
  cp /etc/resolv.conf "$2/etc/resolv.conf"
  # Answers yes as a person at apt's prompt would, and installs nothing the
  # README does not name.
  printf 'APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\n' \
    >"$2/etc/apt/apt.conf.d/90newcomer"
  mkdir "$2/src"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$2/src"
  printf '123456\n' >"$2/input"
  in_root "$2" 'apt-get update -q'
}

# Runs the README section $2 in the system at $1, with 123456 typed.
run_section() {
  local commands
  commands=$(section "$2")
  [[ -n $commands ]] || { echo "README.md has no commands under \"$2\""; return 1; }
  echo "### $2:"
  echo "$commands"
  in_root "$1" "exec </input; $commands" | tee "$1/output"
}

# The output of the last section run ends with what segundos prints.
ends_with_the_program_output() {
  if ! cmp -s <(tail -c "${#expected}" "$1/output") <(printf '%s' "$expected"); then
    echo "the output does not end with what segundos prints"
    return 1
  fi
  echo
  echo "### the program printed its prompt and 45296"
}

# Copies the package of $packages whose name matches the pattern $2 into
# /packages of the system at $1, and prints its name.
copy_package() {
  local name
  # shellcheck disable=SC2086 # $2 is a pattern
  name=$(cd "$packages" && echo $2)
  [[ -f $packages/$name ]] || { echo "no package $2 in $packages" >&2; return 1; }
  mkdir -p "$1/packages"
  cp "$packages/$name" "$1/packages/"
  echo "$name"
}

# Installs the .deb, runs it, finds its manual pages, purges it.
check_deb() {
  local root=$1 deb
  deb=$(copy_package "$root" 'segundos_*_amd64.deb')
  echo "### apt-get install ./$deb"
  in_root "$root" "apt-get install -q man-db
    for compiler in cc c++ g++ clang; do
      if command -v \$compiler; then echo \"a compiler is installed\"; exit 1; fi
    done
    cd /packages && apt-get install -q ./$deb
    dpkg -L segundos >/files
    echo \"### installed: \$(dpkg-query -W segundos)\"
    segundos </input >/output.segundos
    man -w segundos && man -L pt_BR -w segundos
    apt-get purge -q segundos
    while read -r file; do
      if [ ! -d \"\$file\" ] && [ -e \"\$file\" ]; then echo \"left behind: \$file\"; exit 1; fi
    done </files
    if test -e /usr/share/doc/segundos; then echo \"left behind: /usr/share/doc/segundos\"; exit 1; fi" |
    tee "$root/output"
  grep -qx /usr/share/man/man1/segundos.1.gz "$root/output"
  grep -qx /usr/share/man/pt_BR/man1/segundos.1.gz "$root/output"
  cp "$root/output.segundos" "$root/output"
  ends_with_the_program_output "$root"
  echo "### purged, and none of its files is left"
}

# Unpacks the tarball and runs the program from it.
check_tarball() {
  local root=$1 tarball
  tarball=$(copy_package "$root" 'segundos-*-linux-x86_64.tar.gz')
  echo "### tar -xzf $tarball"
  in_root "$root" "cd /packages && tar -xzf $tarball && segundos-*/bin/segundos </input" >"$root/output"
  ends_with_the_program_output "$root"
}

# "Run it" in the system at $1: the plain build, then its program's bytes.
check_run_it() {
  run_section "$1" "Run it"
  ends_with_the_program_output "$1"
}

# The README section $2 in the system at $1 runs the whole suite and passes.
check_tests() {
  run_section "$1" "$2"
  grep -q "100% tests passed" "$1/output"
}

check_bookworm() {
  local root=$1
  [[ -z $packages ]] || check_deb "$root"
  check_run_it "$root"
  in_root "$root" '! command -v python3' || { echo "python3 was installed"; return 1; }
  grep -q "segundos: tests left out" "$root/output"
  grep -q "segundos: linked statically" "$root/output"

  echo "### without a static C++ library:"
  in_root "$root" 'rm -v /usr/lib/gcc/*/*/libstdc++.a
    cmake -S . -B build-dynamic && cmake --build build-dynamic
    readelf -d build-dynamic/segundos | grep NEEDED
    ./build-dynamic/segundos </input' | tee "$root/output"
  grep -q "segundos: linked dynamically: a static C++ program does not link here" "$root/output"
  grep -q "NEEDED.*libstdc++" "$root/output"
  ends_with_the_program_output "$root"
}

check_bullseye() {
  local root=$1
  [[ -z $packages ]] || check_tarball "$root"
  check_run_it "$root"
  check_tests "$root" "Test it with CMake before 3.25"
}

check_trixie() {
  local root=$1
  check_tests "$root" "Test it"
  if grep -F '***Skipped' "$root/output"; then
    echo "a test was skipped"
    return 1
  fi
}

packages=
if [[ ${1:-} == --packages ]]; then
  packages=$(realpath "$2")
fi
mirror=${MIRROR:-$(mirror)}
[[ -n $mirror ]] || { echo "fresh-debian.sh: no Debian mirror in the apt sources" >&2; exit 2; }
work=$(mktemp -d /var/tmp/segundos-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT

declare -A pid
for suite in ${SUITES:-bookworm bullseye trixie}; do
  (
    # Inside, any failing command fails the system; out here, its status
    # is reported.
    set +e
    start=$SECONDS
    (
      set -e
      make_root "$suite" "$work/$suite"
      "check_$suite" "$work/$suite"
    )
    status=$?
    echo "### $suite: status $status after $((SECONDS - start)) s"
    exit $status
  ) >"$work/$suite.log" 2>&1 &
  pid[$suite]=$!
done

failed=()
for suite in "${!pid[@]}"; do
  wait "${pid[$suite]}" || failed+=("$suite")
done
for suite in "${!pid[@]}"; do
  echo "=== Debian $suite"
  cat "$work/$suite.log"
done
if ((${#failed[@]})); then
  echo "fresh-debian.sh: failed on ${failed[*]}" >&2
  exit 1
fi
echo "fresh-debian.sh: passed on ${!pid[*]}"

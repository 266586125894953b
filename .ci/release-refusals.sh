#!/usr/bin/env bash
# release-refusals.sh: packaging/release.sh signs only what it built, each
# fault planted in a scratch folder and a scratch clone of the last commit.
# Another account plants files: id 1 of a user namespace over a range of
# ids no account has (.ci/lib/userns.py: an ordinary user's subordinate range,
# or for root a range it maps itself), so that this machine sees them owned
# by that id, OTHER below. Needs no root; an ordinary user needs 65536
# subordinate ids (/etc/subuid, /etc/subgid) and uidmap. Needs gpg.
#   Refusals, which stop before any build (each as the caller, with --sign
#   and a throwaway key; the refusal must name the folder or file and say
#   why, exit 1, leave DIR as it was and sign nothing, no .asc anywhere):
#     - DIR made by OTHER in a folder like /tmp (a sticky 1777 folder
#       inside this check's own);
#     - DIR below a folder others may write, with no sticky bit;
#     - DIR a symbolic link (the caller's, to a folder of the caller's);
#     - a link of OTHER's in DIR's path, in the sticky folder;
#     - DIR the caller's, empty, but writable by others;
#     - DIR not empty;
#     - an untracked CMakeUserPresets.json in the tree;
#     - a PATH without wixl, msibuild or faketime (each in turn: a folder of
#       links to every other command of PATH), which the .msi of
#       release-windows needs: the refusal names the tool.
#   With a build, in a scratch clone whose CMakePresets.json keeps only the
#   `release` workflow, with --no-test:
#     - LDFLAGS=-Wl,-z,execstack and CXXFLAGS in the environment: each named
#       as dropped, the release made, and the program of its .deb has a stack
#       that is not executable (GNU_STACK RW);
#     - while that release runs, its private folder is 0700 and the
#       caller's, and OTHER can neither list it, nor rename it, nor put a
#       file in it;
#       it is gone at the end;
#     - a commit whose release preset's compiler refuses
#       -fstack-protector-strong (a wrapper of g++): release.sh stops at the
#       configure, naming the flag, and leaves no DIR; the same preset
#       configured by hand (cmake --preset release) only says which flags it
#       kept, and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=packaging/in-group.sh
source packaging/in-group.sh
# OTHER, as this machine sees it (its uid, then its gid).
ids=$(.ci/lib/userns.py uid 1) || exit 2
read -r other _ <<<"$ids"
me=$(id -un)

work=$(mktemp -d)
gnupg=
cleanup() {
  end_group
  [[ -z $gnupg ]] || .ci/release/gnupg-end.py "$gnupg"
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# Others may pass through, to the folders below, not list it.
chmod 0711 "$work"
as_other() { "$PWD/.ci/lib/userns.py" run 1 "$@"; }

git clone -q . "$work/src"
src=$work/src
gnupg=$work/gnupg
mkdir -m 0700 "$gnupg"
GNUPGHOME=$gnupg gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'segundos refusals <refusals@segundos.invalid>' ed25519 sign never 2>/dev/null
key=$(GNUPGHOME=$gnupg gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

# The folders of the plants: one like /tmp, and one anyone may write.
mkdir "$work/tmp" "$work/open" "$work/mine"
chmod 1777 "$work/tmp"
chmod 0777 "$work/open"
failed=0

# Runs release.sh --sign KEY DIR (DIR $2) from the tree $3 (default the
# clone), and checks it is refused with a message holding $4, with DIR's
# listing and state as before, and no signature made anywhere below $work.
refused() {
  local case=$1 dir=$2 tree=${3:-$src} expected=$4 before after status=0 said signatures
  before=$(stat -c '%u %a %F' -- "$dir" 2>/dev/null; ls -A "$dir" 2>/dev/null || true)
  GNUPGHOME=$gnupg "$tree/packaging/release.sh" --sign "$key" "$dir" >"$work/out" 2>"$work/said" || status=$?
  said=$(cat "$work/said")
  after=$(stat -c '%u %a %F' -- "$dir" 2>/dev/null; ls -A "$dir" 2>/dev/null || true)
  signatures=$(find "$work" -path "$gnupg" -prune -o -name '*.asc' -print)
  if ((status != 1)) || [[ $said != *"$expected"* ]] || [[ $before != "$after" ]] || [[ -n $signatures ]] ||
    grep -q '^### ' "$work/out"; then
    echo "release-refusals.sh: $case: not refused as it should be (status $status; said: $said;" \
      "DIR before: ${before//$'\n'/ }, after: ${after//$'\n'/ }; signatures: ${signatures:-none})" >&2
    failed=1
  else
    echo "$case: refused, status 1: $(grep -F -- "$expected" "$work/said")"
  fi
}

as_other mkdir "$work/tmp/segundos-made-by-other"
refused "DIR made by uid $other" "$work/tmp/segundos-made-by-other" "" \
  "$work/tmp/segundos-made-by-other: DIR is owned by uid $other, not by the caller (uid $EUID): refused"
refused "DIR below a folder others may write" "$work/open/release" "" \
  "$work/open: a folder above DIR that group or others may write (mode 777) and with no sticky bit: refused"
mkdir "$work/mine/real"
ln -s "$work/mine/real" "$work/mine/link"
refused "DIR a symbolic link" "$work/mine/link" "" \
  "$work/mine/link: a symbolic link (to $work/mine/real); DIR must be a folder, not a link: refused"
as_other ln -s "$work/mine" "$work/tmp/planted"
refused "a link of uid $other in DIR's path" "$work/tmp/planted/release" "" \
  "$work/tmp/planted: a symbolic link (to $work/mine) of uid $other, in the path of DIR"
mkdir "$work/mine/everyone"
chmod 0777 "$work/mine/everyone"
refused "DIR writable by others" "$work/mine/everyone" "" \
  "$work/mine/everyone: DIR may be written by group or others (mode 777): refused"
mkdir "$work/mine/full"
echo "an earlier file" >"$work/mine/full/SHA256SUMS"
refused "DIR not empty" "$work/mine/full" "" "$work/mine/full: DIR is not empty: refused"
git clone -q . "$work/with-user-presets"
echo '{"version": 6, "workflowPresets": []}' >"$work/with-user-presets/CMakeUserPresets.json"
refused "an untracked CMakeUserPresets.json" "$work/mine/new" "$work/with-user-presets" \
  "$work/with-user-presets/CMakeUserPresets.json: its presets would join the release's: move it away"
IFS=: read -ra folders <<<"$PATH"
for tool in wixl msibuild faketime; do
  bin=$work/without-$tool
  mkdir "$bin"
  for folder in "${folders[@]}"; do
    for command in "$folder"/*; do
      name=${command##*/}
      [[ $name == "$tool" || -e $bin/$name || ! -x $command ]] || ln -s "$command" "$bin/$name"
    done
  done
  PATH=$bin refused "no $tool on PATH" "$work/mine/no-$tool" "" \
    "the Windows installer (.msi) needs $tool, which is not installed"
done

# The scratch clone with the `release` workflow only.
commit() { git -C "$src" -c user.name=CI -c user.email=ci@segundos.invalid commit -qam "$1"; }
.ci/builds/clone-edit.py keep-workflows "$src/CMakePresets.json" release
commit "The release workflow only"

echo "### release.sh --no-test with LDFLAGS=-Wl,-z,execstack CXXFLAGS=-O0, TMPDIR a sticky 1777 folder"
TMPDIR=$work/tmp LDFLAGS=-Wl,-z,execstack CXXFLAGS=-O0 \
  in_background release "$src/packaging/release.sh" --no-test "$work/mine/release"
# Its private folder, once it holds the clone's build folder.
private=
for ((tenths = 0; tenths < 600; tenths++)); do
  private=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'segundos-release.*' -user "$EUID" -type d)
  [[ -z $private || ! -d $private/src/build-release ]] || break
  sleep 0.1
done
if [[ -z $private ]]; then
  echo "release-refusals.sh: no private folder of release.sh appeared in $work/tmp" >&2
  failed=1
else
  state=$(stat -c '%U %a' "$private")
  reached=()
  if as_other ls "$private" >/dev/null 2>"$work/ls"; then reached+=("listed it"); fi
  if as_other mv "$private" "$work/tmp/swapped" 2>"$work/mv"; then reached+=("renamed it"); fi
  if as_other touch "$private/stage/planted" 2>"$work/touch"; then reached+=("wrote in it"); fi
  if [[ $state != "$me 700" ]] || ((${#reached[@]})); then
    echo "release-refusals.sh: the private folder $private is $state, and uid $other ${reached[*]:-did nothing}" >&2
    failed=1
  else
    echo "private folder $private: $state; uid $other:"
    sed 's/^/  /' "$work/ls" "$work/mv" "$work/touch"
  fi
fi
status=0
wait_background release >"$work/release.log" 2>&1 || status=$?
if ((status != 0)); then
  tail -n 30 "$work/release.log" >&2
  echo "release-refusals.sh: release.sh failed (status $status)" >&2
  exit 1
fi
for name in LDFLAGS CXXFLAGS; do
  if ! grep "^release.sh: $name dropped: " "$work/release.log"; then
    echo "release-refusals.sh: release.sh did not name $name as dropped" >&2
    failed=1
  fi
done
if [[ -n $private && -e $private ]]; then
  echo "release-refusals.sh: release.sh left its private folder $private" >&2
  failed=1
fi
mkdir "$work/deb"
dpkg-deb -x "$work"/mine/release/segundos_*_amd64.deb "$work/deb"
stack=$(readelf -lW "$work/deb/usr/bin/segundos" | awk '$1 == "GNU_STACK" { print $7 }')
if [[ $stack != RW ]]; then
  echo "release-refusals.sh: the released program's stack is $stack, not RW: LDFLAGS reached the link" >&2
  failed=1
else
  echo "the program of $(basename "$work"/mine/release/segundos_*_amd64.deb): GNU_STACK $stack"
fi
[[ $(stat -c %a "$work/mine/release") == 755 ]] ||
  { echo "release-refusals.sh: the DIR release.sh made is $(stat -c %a "$work/mine/release"), not 755" >&2; failed=1; }

echo "### a release preset whose compiler refuses -fstack-protector-strong"
cat >"$src/refuses-ssp" <<'EOF'
#!/bin/sh
# g++, but for -fstack-protector-strong, which it refuses.
for arg; do
  [ "$arg" != -fstack-protector-strong ] || { echo "refuses-ssp: -fstack-protector-strong: refused" >&2; exit 1; }
done
exec g++ "$@"
EOF
chmod +x "$src/refuses-ssp"
# shellcheck disable=SC2016 # the preset's own macro
.ci/builds/clone-edit.py compiler "$src/CMakePresets.json" release '${sourceDir}/refuses-ssp'
git -C "$src" add refuses-ssp
commit "A compiler that refuses the stack protector"
status=0
"$src/packaging/release.sh" --no-test "$work/mine/refused" >"$work/refused.log" 2>&1 || status=$?
said=$(grep -A3 'SEGUNDOS_HARDENING_REQUIRED is ON' "$work/refused.log" | tr -s ' \n' ' ' || true)
if ((status == 0)) || [[ $said != *"refuses -fstack-protector-strong"* ]] || [[ -e $work/mine/refused ]]; then
  tail -n 20 "$work/refused.log" >&2
  echo "release-refusals.sh: release.sh did not stop at the configure for the refused stack protector" \
    "(status $status; DIR $(if [[ -e $work/mine/refused ]]; then echo left; else echo gone; fi))" >&2
  failed=1
else
  echo "release.sh: status $status, no DIR left: $said"
fi
status=0
(cd "$src" && cmake --preset release --fresh) >"$work/by-hand.log" 2>&1 || status=$?
said=$(grep 'segundos: hardening:' "$work/by-hand.log" || true)
if ((status != 0)) || [[ -z $said || $said == *stack-protector* ]]; then
  tail -n 20 "$work/by-hand.log" >&2
  echo "release-refusals.sh: cmake --preset release by hand: status $status, not 0 with a message only" >&2
  failed=1
else
  echo "cmake --preset release by hand: status 0, a message only:$said"
fi

((failed == 0)) || exit 1
echo "release-refusals.sh: every fault refused"

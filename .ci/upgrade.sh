#!/usr/bin/env bash
# upgrade.sh KEY OLD_DIR RELEASE_DIR: the upgrade a lab's administrator gets
# from the apt repository, on a fresh Debian 12 and a fresh Debian 13 system
# (mmdebstrap, minbase, with curl, gpg and sudo), side by side. KEY, a secret
# key of GNUPGHOME, signed the release folder RELEASE_DIR; OLD_DIR holds an
# older version's amd64 .deb. On each system:
#   1. a repository of OLD_DIR alone (packaging/repository.sh) is served at
#      file:///srv/segundos, and README's apt commands, that address in place
#      of https://SERVER/segundos, install the key, the source and segundos,
#      as a user who may use sudo: the old version;
#   2. the repository is made again with both folders and put in its place;
#      apt-get update && apt-get upgrade bring the release's version, whose
#      program prints the bytes of tests/output-123456, and leave no file the
#      old package had and the new one dropped; apt-get purge leaves none
#      of its files.
# The steps inside are .ci/fresh/upgrade-deb.sh. Each system is made and run
# in mount and PID namespaces of their own, with a /proc of their own, so
# that every mount and process goes with them; the work folder (mktemp -d
# under /var/tmp, as chroots need a file system that allows device files)
# is removed at the end, whatever happens, and INT, TERM and HUP end the
# systems first. Each system's log is printed with its times.
# Needs root, mmdebstrap and the machine's Debian mirror (.ci/mirror.sh, or
# MIRROR).
set -euo pipefail
umask 022
(($# == 3)) || { echo "usage: .ci/upgrade.sh KEY OLD_DIR RELEASE_DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
here=$PWD
key=$1
old=$(cd "$2" && pwd)
new=$(cd "$3" && pwd)
mirror=${MIRROR:-$(.ci/mirror.sh)}
[[ -n $mirror ]] || { echo "upgrade.sh: no Debian mirror in the apt sources" >&2; exit 2; }
admin_uid=$(.ci/free-uid.sh 60100)
fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$key" | awk -F: '$1 == "fpr" { print $10; exit }')
read -r old_version version < <(.ci/deb-versions.py "$old" "$new") || exit 1

work=$(mktemp -d -p /var/tmp)
# What mmdebstrap and gpg write in a temporary folder (mmdebstrap's keyring's,
# which a system ended mid-way leaves) goes with the work folder.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
# mmdebstrap's apt checks the mirror's signatures with apt-key, which makes a
# gpg home of its own in the new system's /tmp and removes it, but not the
# socket folder gpg made for it in /run/user/UID/gnupg: mmdebstrap runs with a
# /run/user of the work folder's own, mounted in its mount namespace.
mkdir -m 700 "$work/run-user" "$work/run-user/$EUID"
# Each system runs as a job of its own process group (set -m), ended as a
# whole; the mounts are in namespaces that go with their processes.
set -m
jobs_started=()
cleanup() {
  local pid
  for pid in "${jobs_started[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "upgrade.sh: mounts left under $work:" >&2
    grep -F " $work/" /proc/self/mountinfo >&2
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

commands=$(.ci/section.sh README.md "apt: Debian, Ubuntu, Raspberry Pi OS") ||
  { echo "upgrade.sh: README.md has no one section \"apt: Debian, Ubuntu, Raspberry Pi OS\"" >&2; exit 1; }
served=file:///srv/segundos
packaging/repository.sh --sign "$key" --url "$served" "$work/repo-old" "$old"
packaging/repository.sh --sign "$key" --url "$served" "$work/repo-new" "$old" "$new"

# in_root ROOT COMMAND [ARG...]: COMMAND in the system at ROOT, as a root
# login would, in a PID namespace with its own /proc and pty file system.
in_root() {
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$1/proc" \
    "$here/.ci/fresh/enter.sh" "$@"
}
took() {
  echo "### $2: $((SECONDS - $1)) s"
}
upgrade_on() {
  local suite=$1 root=$work/$1 start=$SECONDS all=$SECONDS
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    sh -c '{ [ ! -d /run/user ] || mount --bind "$1" /run/user; } && shift && exec "$@"' sh "$work/run-user" \
    mmdebstrap --mode=root --variant=minbase --include=curl,gpg,sudo \
    --aptopt='Acquire::Retries "3"' "$suite" "$root" "$mirror" >"$root.mmdebstrap.log" 2>&1 ||
    { cat "$root.mmdebstrap.log"; return 1; }
  took "$start" "mmdebstrap $suite"
  printf 'APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\nAcquire::Retries "3";\n' \
    >"$root/etc/apt/apt.conf.d/90admin"
  # sudo looks up the host name, which the system shares with this machine.
  echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
  cp -r "$here/.ci/fresh" "$root/fresh"
  cp "$here/.ci/check-program.sh" "$root/fresh/"
  mkdir "$root/tests"
  cp "$here/tests/output-123456" "$root/tests/"
  printf '%s\n' "${commands//https:\/\/SERVER\/segundos/$served}" >"$root/section.sh"
  echo "### README's commands:"
  cat "$root/section.sh"
  cp -a "$work/repo-old" "$root/srv/segundos"
  start=$SECONDS
  in_root "$root" /fresh/upgrade-deb.sh install "$old_version" "$fingerprint" "$admin_uid"
  took "$start" "installed $old_version"
  rm -rf "$root/srv/segundos"
  cp -a "$work/repo-new" "$root/srv/segundos"
  start=$SECONDS
  in_root "$root" /fresh/upgrade-deb.sh upgrade "$version"
  took "$start" "upgraded to $version, purged"
  took "$all" "$suite, in all"
}

suites=(bookworm trixie)
for suite in "${suites[@]}"; do
  upgrade_on "$suite" >"$work/$suite.log" 2>&1 &
  jobs_started+=("$!")
done
failed=()
for i in "${!suites[@]}"; do
  status=0
  wait "${jobs_started[$i]}" || status=$?
  echo "=== ${suites[$i]}: exit $status"
  cat "$work/${suites[$i]}.log"
  ((status == 0)) || failed+=("${suites[$i]}")
done
jobs_started=()
if ((${#failed[@]})); then
  echo "upgrade.sh: failed on ${failed[*]}" >&2
  exit 1
fi
echo "upgrade.sh: $old_version to $version by apt on ${suites[*]}, in $SECONDS s"

#!/usr/bin/env bash
# signatures.sh DIR KEYRING: checks the two signatures that
# packaging/release.sh --sign left in DIR, SHA256SUMS.asc and the source
# tarball's .asc, against KEYRING, a binary keyring of the public key that
# made them (gpg --export), with three verifiers:
#   - gpg --verify, as a user runs it: a new, empty GNUPGHOME that imported
#     KEYRING and nothing else; then sha256sum -c --ignore-missing
#     SHA256SUMS, the README's commands;
#   - gpgv --keyring KEYRING;
#   - sqv --keyring KEYRING.
# Each must accept each signature as made by a key of KEYRING; each must
# refuse it (a non-zero exit, and for gpg and gpgv a bad signature) for a
# copy of the file with one byte changed, the first, then the last; and each
# must refuse it (for gpg and gpgv, no public key) against a keyring of
# another key, made here for the check. Whatever ends it, no agent of the
# homes made here is left running, and they and their socket folders are
# removed (.ci/gnupg-end.sh).
set -euo pipefail
shopt -s extglob
(($# == 2)) || { echo "usage: .ci/signatures.sh DIR KEYRING" >&2; exit 2; }
dir=$(realpath "$1")
keyring=$(realpath "$2")

fail() { echo "signatures.sh: $*" >&2; exit 1; }

work=$(mktemp -d)
user=$work/user-gnupg other=$work/other-gnupg
mkdir -m 0700 "$user" "$other"
cleanup() {
  "$(dirname "$0")/gnupg-end.sh" "$user" "$other"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs verifier $1 on signature $2 of file $3 against keyring $4 (a GNUPGHOME
# for gpg); the exit status is the verifier's, what it says is in $work/said.
verify() {
  case $1 in
    gpg) GNUPGHOME=$4 gpg --batch --status-fd 1 --verify "$2" "$3" ;;
    gpgv) gpgv --status-fd 1 --keyring "$4" "$2" "$3" ;;
    sqv) sqv --keyring "$4" "$2" "$3" ;;
  esac >"$work/said" 2>&1
}

# The keyring verifier $1 takes, "ours" or the "other" one ($2): a GNUPGHOME
# for gpg, a file for the others.
keyring_of() {
  case $1-$2 in
    gpg-ours) echo "$user" ;;
    gpg-other) echo "$other" ;;
    *-ours) echo "$keyring" ;;
    *-other) echo "$work/other.gpg" ;;
  esac
}

# Writes to $3 the file $1 with the byte at offset $2 XORed with 1.
change_byte() {
  local byte
  cp "$1" "$3"
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf '%b' "\\0$(printf '%03o' $((byte ^ 1)))" | dd of="$3" bs=1 seek="$2" conv=notrunc status=none
  ! cmp -s "$1" "$3" || fail "$3: the byte at $2 did not change"
}

source_tarball=$(echo "$dir"/segundos-+([0-9.]).tar.gz)
[[ -f $source_tarball ]] || fail "no source tarball in $dir"
files=("$dir/SHA256SUMS" "$source_tarball")
for file in "${files[@]}"; do
  [[ -f $file.asc ]] || fail "$(basename "$file").asc is missing"
done

echo "### the user's commands: import the key, its fingerprint, the signature, the checksums"
GNUPGHOME=$user gpg --batch --import "$keyring"
GNUPGHOME=$user gpg --batch --fingerprint
(cd "$dir" && GNUPGHOME=$user gpg --batch --verify SHA256SUMS.asc SHA256SUMS) ||
  fail "gpg --verify SHA256SUMS.asc SHA256SUMS fails"
(cd "$dir" && sha256sum -c --ignore-missing SHA256SUMS) || fail "sha256sum -c --ignore-missing SHA256SUMS fails"
# The keys and subkeys of KEYRING: a good signature names one of them.
mapfile -t ours < <(GNUPGHOME=$user gpg --batch --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10 }')
((${#ours[@]})) || fail "$keyring holds no key"

# Another key, whose keyring must not vouch for our signatures.
GNUPGHOME=$other gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'not segundos <other@segundos.invalid>' ed25519 sign never 2>/dev/null
GNUPGHOME=$other gpg --batch --export >"$work/other.gpg"

for file in "${files[@]}"; do
  name=$(basename "$file")
  echo "### $name.asc"
  change_byte "$file" 0 "$work/first-$name"
  change_byte "$file" $(($(stat -c %s "$file") - 1)) "$work/last-$name"
  # What is checked, against which keyring, and what gpg and gpgv must
  # report (sqv reports only by its exit status and the key it names).
  while IFS='|' read -r what checked which want; do
    for verifier in gpg gpgv sqv; do
      status=0
      verify $verifier "$file.asc" "$checked" "$(keyring_of $verifier "$which")" || status=$?
      said=$(grep -v '^\[GNUPG:\]' "$work/said" | tail -n 1 | sed 's/^ *//')
      if [[ $want == VALIDSIG ]]; then
        ((status == 0)) || { cat "$work/said" >&2; fail "$verifier refuses $name.asc for $what"; }
        if [[ $verifier == sqv ]]; then
          signer=$(grep -xE '[0-9A-F]{40}' "$work/said" | head -n 1)
        else
          signer=$(awk '$1 == "[GNUPG:]" && $2 == "VALIDSIG" { print $3 }' "$work/said")
        fi
        [[ -n $signer && " ${ours[*]} " == *" $signer "* ]] ||
          { cat "$work/said" >&2; fail "$verifier: $name.asc is not made by a key of $keyring"; }
        said="made by $signer"
      else
        ((status != 0)) || fail "$verifier accepts $name.asc for $what"
      fi
      if [[ $verifier != sqv ]] && ! grep -q "^\[GNUPG:\] $want " "$work/said"; then
        cat "$work/said" >&2
        fail "$verifier does not report $want for $what"
      fi
      echo "$verifier: $what: exit $status: $said"
    done
  done <<EOF
$name as released|$file|ours|VALIDSIG
$name with its first byte changed|$work/first-$name|ours|BADSIG
$name with its last byte changed|$work/last-$name|ours|BADSIG
$name against another key's keyring|$file|other|NO_PUBKEY
EOF
done
echo "signatures.sh: both signatures good, refused for a changed byte and against another key"

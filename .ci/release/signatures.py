#!/usr/bin/python3
"""signatures.py DIR KEYRING: checks the two signatures that
packaging/release.sh --sign left in DIR, SHA256SUMS.asc and the source
tarball's .asc, against KEYRING, a binary keyring of the public key that made
them (gpg --export), with three verifiers:
  - gpg --verify, as a user runs it: a new, empty GNUPGHOME that imported
    KEYRING and nothing else; then sha256sum -c --ignore-missing SHA256SUMS,
    the README's commands;
  - gpgv --keyring KEYRING;
  - sqv --keyring KEYRING.
Each must accept each signature as made by a key of KEYRING; each must refuse
it (a non-zero exit, and for gpg and gpgv a bad signature) for a copy of the
file with one byte changed, the first, then the last; and each must refuse it
(for gpg and gpgv, no public key) against a keyring of another key, made here
for the check. Each command runs in a process group of its own, ended with
it (.ci/lib/procs.py). Whatever ends it (INT, TERM and HUP exit 128 + the
signal's number), no agent of the homes made here is left running, and they
and their socket folders are removed (.ci/release/gnupg-end.py).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

HERE = os.path.dirname(os.path.abspath(__file__))
VERIFIERS = ("gpg", "gpgv", "sqv")


class Failed(Exception):
    pass


def say(text):
    print(text, flush=True)


def run(command, home=None, **popen):
    """The exit status of command, GNUPGHOME=home where one is given."""
    env = dict(os.environ, GNUPGHOME=home) if home else None
    return procs.run_group(command, env=env, stdin=subprocess.DEVNULL, **popen)


def must(command, home=None, **popen):
    status = run(command, home, **popen)
    if status != 0:
        raise Failed("%s: exit %d" % (" ".join(command), status if status > 0 else 128 - status))


def changed_byte(path, offset, copy):
    """Writes to copy the file path with the byte at offset XORed with 1."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if not data:
        raise Failed("%s is empty" % path)
    data[offset] ^= 1
    with open(copy, "wb") as f:
        f.write(data)
    with open(path, "rb") as a, open(copy, "rb") as b:
        if a.read() == b.read():
            raise Failed("%s: the byte at %d did not change" % (copy, offset))


def check(folder, keyring, work):
    user, other = os.path.join(work, "user-gnupg"), os.path.join(work, "other-gnupg")
    said_path = os.path.join(work, "said")
    tarballs = sorted(n for n in os.listdir(folder) if re.fullmatch(r"segundos-[0-9.]+\.tar\.gz", n))
    if len(tarballs) != 1 or not os.path.isfile(os.path.join(folder, tarballs[0])):
        raise Failed("no source tarball in %s" % folder if not tarballs else
                     "not one source tarball in %s: %s" % (folder, " ".join(tarballs)))
    files = [os.path.join(folder, "SHA256SUMS"), os.path.join(folder, tarballs[0])]
    for file in files:
        if not os.path.isfile(file + ".asc"):
            raise Failed("%s.asc is missing" % os.path.basename(file))

    say("### the user's commands: import the key, its fingerprint, the signature, the checksums")
    must(["gpg", "--batch", "--import", keyring], user)
    must(["gpg", "--batch", "--fingerprint"], user)
    if run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"], user, cwd=folder) != 0:
        raise Failed("gpg --verify SHA256SUMS.asc SHA256SUMS fails")
    if run(["sha256sum", "-c", "--ignore-missing", "SHA256SUMS"], cwd=folder) != 0:
        raise Failed("sha256sum -c --ignore-missing SHA256SUMS fails")
    # The keys and subkeys of KEYRING: a good signature names one of them.
    with open(os.path.join(work, "listing"), "w+") as listing:
        must(["gpg", "--batch", "--with-colons", "--list-keys"], user, stdout=listing)
        listing.seek(0)
        ours = [line.split(":")[9] for line in listing if line.split(":")[0] == "fpr"]
    if not ours:
        raise Failed("%s holds no key" % keyring)

    # Another key, whose keyring must not vouch for our signatures.
    must(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
          "not segundos <other@segundos.invalid>", "ed25519", "sign", "never"], other,
         stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "other.gpg"), "wb") as exported:
        must(["gpg", "--batch", "--export"], other, stdout=exported)
    keyrings = {("gpg", "ours"): user, ("gpg", "other"): other}
    for verifier in VERIFIERS[1:]:
        keyrings[verifier, "ours"] = keyring
        keyrings[verifier, "other"] = os.path.join(work, "other.gpg")

    for file in files:
        name = os.path.basename(file)
        say("### %s.asc" % name)
        first, last = os.path.join(work, "first-" + name), os.path.join(work, "last-" + name)
        changed_byte(file, 0, first)
        changed_byte(file, os.stat(file).st_size - 1, last)
        # What is checked, against which keyring, and what gpg and gpgv must
        # report (sqv reports only by its exit status and the key it names).
        for what, checked, which, want in (
                ("%s as released" % name, file, "ours", "VALIDSIG"),
                ("%s with its first byte changed" % name, first, "ours", "BADSIG"),
                ("%s with its last byte changed" % name, last, "ours", "BADSIG"),
                ("%s against another key's keyring" % name, file, "other", "NO_PUBKEY")):
            for verifier in VERIFIERS:
                keys = keyrings[verifier, which]
                if verifier == "gpg":
                    command, home = ["gpg", "--batch", "--status-fd", "1", "--verify", file + ".asc", checked], keys
                elif verifier == "gpgv":
                    command, home = ["gpgv", "--status-fd", "1", "--keyring", keys, file + ".asc", checked], None
                else:
                    command, home = ["sqv", "--keyring", keys, file + ".asc", checked], None
                with open(said_path, "w+b") as said_file:
                    status = run(command, home, stdout=said_file, stderr=subprocess.STDOUT)
                    said_file.seek(0)
                    said = said_file.read().decode(errors="replace")
                lines = said.splitlines()
                told = [line for line in lines if not line.startswith("[GNUPG:]")]
                shown = told[-1].lstrip(" ") if told else ""
                if want == "VALIDSIG":
                    if status != 0:
                        sys.stderr.write(said)
                        raise Failed("%s refuses %s.asc for %s" % (verifier, name, what))
                    if verifier == "sqv":
                        signers = [line for line in lines if re.fullmatch(r"[0-9A-F]{40}", line)][:1]
                    else:
                        signers = [line.split()[2] for line in lines
                                   if line.split()[:2] == ["[GNUPG:]", "VALIDSIG"] and len(line.split()) > 2]
                    if len(signers) != 1 or signers[0] not in ours:
                        sys.stderr.write(said)
                        raise Failed("%s: %s.asc is not made by a key of %s" % (verifier, name, keyring))
                    shown = "made by " + signers[0]
                elif status == 0:
                    raise Failed("%s accepts %s.asc for %s" % (verifier, name, what))
                if verifier != "sqv" and not any(line.startswith("[GNUPG:] %s " % want) for line in lines):
                    sys.stderr.write(said)
                    raise Failed("%s does not report %s for %s" % (verifier, want, what))
                say("%s: %s: exit %d: %s" % (verifier, what, status if status >= 0 else 128 - status, shown))
    say("signatures.py: both signatures good, refused for a changed byte and against another key")


def main(argv):
    if len(argv) != 3:
        print("usage: .ci/release/signatures.py DIR KEYRING", file=sys.stderr)
        return 2
    for path in argv[1:]:
        if not os.path.exists(path):
            print("signatures.py: %s: no such file or folder" % path, file=sys.stderr)
            return 1
    folder, keyring = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    user, other = os.path.join(work, "user-gnupg"), os.path.join(work, "other-gnupg")
    try:
        os.mkdir(user, 0o700)
        os.mkdir(other, 0o700)
        check(folder, keyring, work)
        return 0
    except Failed as failure:
        print("signatures.py: %s" % failure, file=sys.stderr)
        return 1
    finally:
        subprocess.run([os.path.join(HERE, "gnupg-end.py"), user, other])
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

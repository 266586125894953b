#!/usr/bin/env python3
"""ci-key.py make|end GNUPGHOME: the throwaway signing key and code-signing
certificate of one run of the checks (.ci/CMakeLists.txt's key fixture).

make: GNUPGHOME (one a killed run left is ended and removed first) made 0700, with a new ed25519 key and
no passphrase ("segundos CI <ci@segundos.invalid>", never expiring); its
fingerprint in GNUPGHOME/fingerprint and its public key, exported, in
GNUPGHOME/ci-key.gpg, the keyring the checks verify with. Then, in
GNUPGHOME/authenticode (0700), the run's throwaway Authenticode certificate
(.ci/windows/certificates.py; self-signed, RSA, valid from a day ago for 30
days, for code signing): certificate.p12 (with its key) and its password,
random, in password (one line), which packaging/release.sh --sign-windows
and --sign-windows-password-file take; certificate.pem, which
osslsigncode verify -CAfile takes (.ci/release/packages.py
--windows-certificate).
end: what gpg started for GNUPGHOME ended (.ci/release/gnupg-end.py), then the folder
removed. Never run either on a GNUPGHOME of anyone's own.
"""

import datetime
import os
import secrets
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "windows"))
import certificates  # noqa: E402


def gpg(home, *args, **kwargs):
    return subprocess.run(["gpg", "--batch", *args], env=dict(os.environ, GNUPGHOME=home),
                          check=True, **kwargs)


def make(home):
    os.mkdir(home, 0o700)
    gpg(home, "--passphrase", "", "--quick-gen-key", "segundos CI <ci@segundos.invalid>",
        "ed25519", "sign", "never")
    listing = gpg(home, "--with-colons", "--list-secret-keys", capture_output=True,
                  text=True).stdout
    fingerprint = next(line.split(":")[9] for line in listing.splitlines()
                       if line.startswith("fpr:"))
    with open(os.path.join(home, "ci-key.gpg"), "wb") as file:
        gpg(home, "--export", fingerprint, stdout=file)
    with open(os.path.join(home, "fingerprint"), "w", encoding="ascii") as file:
        file.write(fingerprint + "\n")
    print(f"ci-key.py: the run's key {fingerprint}, in {home}")
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    password = secrets.token_hex(12)
    made = certificates.Certificates(os.path.join(home, "authenticode"))
    try:
        p12 = made.make("certificate", now - day, now + 30 * day, password=password)
    except certificates.Failed as error:
        sys.exit(f"ci-key.py: {error}")
    with open(os.open(os.path.join(made.folder, "password"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
              "w", encoding="ascii") as file:
        file.write(password + "\n")
    print(f"ci-key.py: the run's code-signing certificate {p12}, its password beside it")


def end(home):
    if os.path.isdir(home):
        subprocess.run([os.path.join(HERE, "gnupg-end.py"), home], check=False)
        shutil.rmtree(home)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "end"):
        sys.exit("usage: .ci/release/ci-key.py make|end GNUPGHOME")
    home = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "make":
        if os.path.lexists(home):
            end(home)
        make(home)
    else:
        end(home)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""authenticode.py: the Authenticode signatures of the Windows release
(osslsigncode), for packaging/release.sh, the package step and the rebuild.

  authenticode.py check CERT [--password-file FILE] [--into REQUEST]
  authenticode.py sign [--request REQUEST] FILE...
  authenticode.py signatures DIR REQUEST
  authenticode.py transplant SIGNED BUILT OUT

A signing folder, REQUEST, says how a build's Windows files are signed; the
package step finds it through the environment, SEGUNDOS_AUTHENTICODE=REQUEST
(packaging/authenticode.cmake), and signs nothing without it. It holds:
  certificate.p12  the PKCS#12 code-signing certificate and its key, which
                   sign; password, beside it, its password (no line end),
                   where it has one;
  signatures/NAME  the signature (osslsigncode extract-signature) of the
                   file named NAME, segundos.exe or the .msi, which is put on
                   that file as it is (osslsigncode attach-signature) rather
                   than signing it again. With a certificate, the first
                   signing of a NAME writes it, and unsigned/NAME the SHA-256
                   of the bytes it signed: the same program staged again for
                   another package (the zip's, the .msi's) gets the same
                   signed bytes, whatever the key's kind; a NAME of other
                   bytes is refused. Without a certificate (a rebuild), the
                   folder holds only signatures/, taken off the published
                   files: a build of the same bytes then gets the published
                   bytes.

check: whether CERT is a PKCS#12 file that this script can sign with, its
password the first line of FILE, or else the value of the environment
variable SEGUNDOS_SIGN_WINDOWS_PASSWORD, or else none (never both): it must
open with that password (openssl), hold one certificate and its private key,
be valid now (neither expired nor not yet valid) and, where it names the
uses of its key, be for code signing. Any fault is said on stderr, naming
CERT and the reason, with status 1, and nothing is written. With --into,
REQUEST (new) is then made, 0700, with the bytes checked as its
certificate.p12 and the password as its password (0600): what signs later
is what was checked. The password never goes into an argument: openssl reads
it from a pipe, osslsigncode from that file (-readpass).

sign: signs each FILE in place, as REQUEST (default: SEGUNDOS_AUTHENTICODE)
says, with a SHA-256 digest, the signing time SOURCE_DATE_EPOCH (-time) and
no timestamp server: the same file, certificate and key give the same bytes
(RSA keys; an ECDSA signature differs each time). The package step calls it
on each staged .exe before packing, and on the .msi once built.

signatures: the signature of each signed Windows file of the release folder
DIR, into REQUEST/signatures/ (REQUEST new, 0700): each .exe of each zip
(by its name, segundos.exe) and each .msi. Nothing of DIR is unpacked: each
.exe is read out of its zip into a numbered file of a scratch folder of its
own, and a name it carries (of an .msi, or a member's last part) names its
signature only where it is a plain file name (letters, digits, ._+~-, not
starting with a dot), else it is refused. The rebuild gives REQUEST to
packaging/release.sh --attach-windows-signatures, or to the package step
as SEGUNDOS_AUTHENTICODE, so that the .exe is signed before it is packed.

transplant: OUT is BUILT with the signature of SIGNED put on it; prints
whether OUT is SIGNED, byte for byte (status 0), or how it differs (1).

As a module: check(), sign(), signatures(folder, request, scratch=None:
TMPDIR), transplant() and
same_but_signature(published, rebuilt) -> (bool, message).
Needs osslsigncode; check needs openssl.
"""
import argparse
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

PASSWORD_VARIABLE = "SEGUNDOS_SIGN_WINDOWS_PASSWORD"
REQUEST_VARIABLE = "SEGUNDOS_AUTHENTICODE"
# The OIDs of PKCS#7 data and signed data, DER.
PKCS7_DATA = bytes.fromhex("06092a864886f70d010701")
PKCS7_SIGNED = bytes.fromhex("06092a864886f70d010702")


class Refused(Exception):
    """A fault of the certificate, a file or a signing; its message says which."""


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def run(command, stdin=None):
    """(status, standard output, standard error) of command, as text."""
    done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, stdin=None if stdin is not None else subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def pkcs12(data, password, *options):
    """(status, standard output, standard error) of openssl pkcs12 OPTIONS
    over the bytes data, given on its standard input, with password (None:
    none) read from a pipe: neither is written anywhere."""
    reader, writer = os.pipe()
    try:
        os.write(writer, ((password or "") + "\n").encode("utf-8", "surrogateescape"))
        os.close(writer)
        writer = None
        done = subprocess.run(["openssl", "pkcs12", "-passin", "fd:%d" % reader, *options], input=data,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(reader,))
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def der_length(data, at):
    """(length, where the contents start) of the DER element at data[at]."""
    first = data[at + 1]
    if first < 0x80:
        return first, at + 2
    count = first & 0x7F
    if count == 0:
        return None, at + 2  # BER's indefinite length
    return int.from_bytes(data[at + 2:at + 2 + count], "big"), at + 2 + count


def is_pkcs12(data):
    """Whether data starts as a PKCS#12 file does: a SEQUENCE holding the
    version 3 and a PKCS#7 data (or signed data) ContentInfo."""
    try:
        if data[0] != 0x30:
            return False
        _, at = der_length(data, 0)
        if data[at:at + 3] != b"\x02\x01\x03" or data[at + 3] != 0x30:
            return False
        _, at = der_length(data, at + 3)
        return data[at:at + 11] in (PKCS7_DATA, PKCS7_SIGNED)
    except IndexError:
        return False


def read_password(password_file):
    """The password given: the first line of password_file, or the
    environment's, or None."""
    given = os.environ.get(PASSWORD_VARIABLE)
    if password_file is not None and given is not None:
        raise Refused("a password both in --sign-windows-password-file %s and in %s: give one"
                      % (password_file, PASSWORD_VARIABLE))
    if password_file is not None:
        try:
            with open(password_file, "rb") as file:
                text = file.read()
        except OSError as error:
            raise Refused("--sign-windows-password-file %s: %s" % (password_file, error.strerror))
        given = text.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "surrogateescape")
    elif given is not None and ("\n" in given or "\r" in given):
        raise Refused("%s holds a line end: the password is one line" % PASSWORD_VARIABLE)
    return given


def openssl_time(text):
    return datetime.datetime.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT").replace(
        tzinfo=datetime.timezone.utc)


def check_certificate(data, password, name):
    """Refused unless the PKCS#12 bytes data open with password and hold a
    code-signing certificate valid now and its key."""
    if not is_pkcs12(data):
        raise Refused("%s: not a PKCS#12 certificate (a .p12 or .pfx file of a certificate and its key)" % name)
    status, certificate, said = pkcs12(data, password, "-nokeys", "-clcerts")
    if status != 0:
        if "invalid password" in said or "mac verify" in said.lower():
            raise Refused("%s: wrong password (%s)" % (name, "none given" if password is None else "the one given"))
        raise Refused("%s: openssl cannot open it: %s" % (name, (said.strip().splitlines() or ["?"])[0]))
    status, key, said = pkcs12(data, password, "-nocerts", "-nodes")
    if "-----BEGIN CERTIFICATE-----" not in certificate:
        raise Refused("%s: holds no certificate of its own (only a chain, or nothing)" % name)
    if status != 0 or "PRIVATE KEY-----" not in key:
        raise Refused("%s: holds no private key" % name)
    _, of_certificate, _ = run(["openssl", "x509", "-noout", "-pubkey"], certificate)
    _, of_key, _ = run(["openssl", "pkey", "-pubout"], key)
    if not of_certificate or of_certificate != of_key:
        raise Refused("%s: its private key is not that of its certificate" % name)
    status, text, said = run(["openssl", "x509", "-noout", "-subject", "-startdate", "-enddate",
                              "-ext", "extendedKeyUsage"], certificate)
    if status != 0:
        raise Refused("%s: openssl cannot read its certificate: %s" % (name, said.strip()))
    fields = dict(line.split("=", 1) for line in text.splitlines() if re.match(r"^(subject|not\w+)=", line))
    now = datetime.datetime.now(datetime.timezone.utc)
    if openssl_time(fields["notAfter"]) <= now:
        raise Refused("%s: the certificate (%s) expired on %s" % (name, fields["subject"].strip(),
                                                                  fields["notAfter"]))
    if openssl_time(fields["notBefore"]) > now:
        raise Refused("%s: the certificate (%s) is not valid before %s" % (name, fields["subject"].strip(),
                                                                           fields["notBefore"]))
    uses = text.split("Extended Key Usage", 1)
    if len(uses) == 2 and "Code Signing" not in uses[1]:
        raise Refused("%s: the certificate is not for code signing (its uses: %s)"
                      % (name, " ".join(uses[1].split(":", 1)[-1].split())))
    return fields["subject"].strip()


def check(certificate, password_file=None, into=None):
    """Refused unless certificate can sign (check_certificate), with the
    password given; with into, makes the signing folder into from the
    bytes checked. The certificate's subject."""
    try:
        with open(certificate, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Refused("%s: %s" % (certificate, error.strerror))
    password = read_password(password_file)
    subject = check_certificate(data, password, certificate)
    if into is not None:
        os.mkdir(into, 0o700)
        os.chmod(into, 0o700)
        with open(os.open(os.path.join(into, "certificate.p12"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                          0o600), "wb") as file:
            file.write(data)
        if password is not None:
            with open(os.open(os.path.join(into, "password"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
                      "w", encoding="utf-8", errors="surrogateescape") as file:
                file.write(password)
    return subject


def osslsigncode(*arguments):
    """Runs osslsigncode; (status, what it said)."""
    try:
        done = subprocess.run(["osslsigncode", *arguments], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except FileNotFoundError:
        raise Refused("osslsigncode is not installed")
    return done.returncode, done.stdout


def extract(signed, out):
    """The signature of the file signed into out (new); False where it has none."""
    status, _ = osslsigncode("extract-signature", "-in", signed, "-out", out)
    if status == 0 and os.path.isfile(out):
        return True
    if os.path.exists(out):
        os.remove(out)
    return False


def attach(signature, built, out):
    """out (new): built with the signature put on it. osslsigncode's own
    status is left aside: it is that of its check of the certificate's chain,
    which fails for a root this machine lacks; the signature must be on out.
    Returns what osslsigncode said where the signature is not of built's
    bytes (a digest MISMATCH), else None."""
    status, said = osslsigncode("attach-signature", "-sigin", signature, "-in", built, "-out", out)
    again = out + ".signature"
    if not os.path.isfile(out) or not extract(out, again) or sha256(again) != sha256(signature):
        raise Refused("%s: the signature %s could not be put on it (status %d):\n%s"
                      % (built, signature, status, said))
    os.remove(again)
    mismatch = [line.strip() for line in said.splitlines() if "MISMATCH" in line or "message digest" in line]
    return "\n".join(mismatch) if any("MISMATCH" in line for line in mismatch) else None


def sign(path, request, epoch):
    """Signs the file path in place, as the signing folder request says,
    dated epoch."""
    name = os.path.basename(path)
    certificate = os.path.join(request, "certificate.p12")
    signature = os.path.join(request, "signatures", name)
    digest = sha256(path)
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, name)
        if os.path.isfile(signature):
            if os.path.isfile(certificate):
                with open(os.path.join(request, "unsigned", name)) as file:
                    signed = file.read().strip()
                if signed != digest:
                    raise Refused("%s: another %s than the one signed before in this build (SHA-256 %s, not %s)"
                                  % (path, name, digest, signed))
            mismatch = attach(signature, path, out)
            if mismatch:
                print("authenticode.py: %s: the signature of %s is not of these bytes:\n%s"
                      % (path, name, mismatch), file=sys.stderr)
            how = "the signature of signatures/%s put on it" % name
        elif os.path.isfile(certificate):
            command = ["sign", "-pkcs12", certificate]
            if os.path.isfile(os.path.join(request, "password")):
                command += ["-readpass", os.path.join(request, "password")]
            command += ["-h", "sha256", "-time", str(epoch), "-n", "segundos", "-in", path, "-out", out]
            status, said = osslsigncode(*command)
            if status != 0 or not os.path.isfile(out):
                raise Refused("%s: osslsigncode could not sign it (status %d):\n%s" % (path, status, said))
            os.makedirs(os.path.join(request, "signatures"), 0o700, exist_ok=True)
            os.makedirs(os.path.join(request, "unsigned"), 0o700, exist_ok=True)
            if not extract(out, signature):
                raise Refused("%s: osslsigncode signed it, and no signature can be taken off it" % path)
            with open(os.path.join(request, "unsigned", name), "w") as file:
                file.write(digest + "\n")
            how = "signed, dated %d" % epoch
        else:
            raise Refused("%s: %s has no certificate.p12 and no signatures/%s" % (path, request, name))
        # Written over, so that the file keeps its mode.
        shutil.copyfile(out, path)
    print("authenticode.py: %s: %s" % (path, how))


PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*")


def signatures(folder, request, scratch=None):
    """The signature of each signed .exe of each zip and each .msi of the
    release folder, into request/signatures/ (request new); the zips' .exe
    read out in a folder made in scratch (None: TMPDIR). Their names."""
    os.mkdir(request, 0o700)
    into = os.path.join(request, "signatures")
    os.mkdir(into, 0o700)
    found = {}
    taken_from = {}
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        for asset in sorted(os.listdir(folder)):
            path = os.path.join(folder, asset)
            files = []
            if asset.endswith(".msi"):
                files.append((asset, path))
            elif asset.endswith(".zip"):
                try:
                    with zipfile.ZipFile(path) as archive:
                        for member in archive.infolist():
                            name = member.filename.rsplit("/", 1)[-1]
                            if not member.is_dir() and name.lower().endswith(".exe"):
                                copy = os.path.join(work, "%d.exe" % len(files))
                                with archive.open(member) as source, open(copy, "wb") as file:
                                    shutil.copyfileobj(source, file)
                                files.append((name, copy))
                except (zipfile.BadZipFile, NotImplementedError, RuntimeError) as error:
                    raise Refused("%s: cannot be read as a zip: %s" % (path, error))
            for name, file in files:
                signature = os.path.join(work, "signature")
                if not extract(file, signature):
                    continue
                if not PLAIN_NAME.fullmatch(name):
                    raise Refused("%s: a signed file named %r, not a plain file name" % (path, name))
                if name not in found:
                    found[name] = os.path.join(into, name)
                    taken_from[name] = asset
                    os.replace(signature, found[name])
                elif sha256(found[name]) != sha256(signature):
                    raise Refused("%s: its %s carries another signature than that of %s"
                                  % (path, name, taken_from[name]))
                else:
                    os.remove(signature)
    return sorted(found)


def transplant(signed, built, out):
    """out: built with the signature of signed on it. Whether it is signed's
    bytes, and how it compared."""
    with tempfile.TemporaryDirectory() as work:
        signature = os.path.join(work, "signature")
        if not extract(signed, signature):
            return False, "%s carries no signature" % signed
        mismatch = attach(signature, built, out)
    if sha256(out) == sha256(signed):
        return True, "signed; with its signature put on the rebuilt file, the same (%d bytes)" % os.path.getsize(out)
    return False, "not the same with its signature put on the rebuilt file%s" % (
        ": the signature is not of the rebuilt bytes:\n" + mismatch if mismatch else "")


def same_but_signature(published, rebuilt):
    """Whether the signed file published is the unsigned file rebuilt with
    its signature; how they compared."""
    with tempfile.TemporaryDirectory() as work:
        return transplant(published, rebuilt, os.path.join(work, os.path.basename(rebuilt)))


def main():
    parser = argparse.ArgumentParser(prog="authenticode.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("check")
    command.add_argument("certificate")
    command.add_argument("--password-file")
    command.add_argument("--into")
    command = commands.add_parser("sign")
    command.add_argument("--request", default=os.environ.get(REQUEST_VARIABLE))
    command.add_argument("files", nargs="+")
    command = commands.add_parser("signatures")
    command.add_argument("folder")
    command.add_argument("request")
    command = commands.add_parser("transplant")
    command.add_argument("signed")
    command.add_argument("built")
    command.add_argument("out")
    arguments = parser.parse_args()
    try:
        if arguments.command == "check":
            subject = check(arguments.certificate, arguments.password_file, arguments.into)
            print("authenticode.py: %s: %s, can sign" % (arguments.certificate, subject))
        elif arguments.command == "sign":
            if not arguments.request:
                raise Refused("no signing folder: --request REQUEST, or %s" % REQUEST_VARIABLE)
            epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
            if not epoch.isdigit():
                raise Refused("SOURCE_DATE_EPOCH is not set: it is the signing time")
            for path in arguments.files:
                sign(path, arguments.request, int(epoch))
        elif arguments.command == "signatures":
            names = signatures(arguments.folder, arguments.request)
            print("authenticode.py: signatures of %s" % (" ".join(names) or "nothing"))
        else:
            same, how = transplant(arguments.signed, arguments.built, arguments.out)
            print("%s: %s" % (arguments.out, how))
            return 0 if same else 1
    except Refused as error:
        print("authenticode.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

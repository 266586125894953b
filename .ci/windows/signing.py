#!/usr/bin/python3
"""signing.py: packaging/release.sh --sign-windows signs the Windows program
(Authenticode, osslsigncode), refuses what cannot sign, and a rebuild gets
the published bytes back (packaging/authenticode.py). Everything is made in
a folder of its own in TMPDIR (mktemp), removed at the end: throwaway
certificates (.ci/windows/certificates.py: openssl ca, each self-signed, its
key in that folder only) and a scratch clone of the last commit whose CMakePresets.json keeps only
the release-windows workflow (.ci/builds/clone-edit.py), committed there. Needs
osslsigncode, openssl, git, Wine, msiextract (where the release makes an
.msi) and what the release-windows workflow needs; no root.
  Refusals, before anything is written (each: status 1, the reason said,
  no "### " step run, and neither DIR's folder nor release.sh's TMPDIR
  changed, not even by a file made and removed: their modification times):
    - a file that is no PKCS#12 certificate (a certificate in PEM);
    - a wrong password, from --sign-windows-password-file and from
      SEGUNDOS_SIGN_WINDOWS_PASSWORD; none for a certificate that has one;
    - a password from both at once;
    - an expired certificate; one for TLS servers, not code signing;
    - osslsigncode missing from PATH.
  A signing that fails (osslsigncode is /bin/false): release.sh stops in the
  package step, the empty DIR it was given stays empty, its TMPDIR empty.
  The signed release (--no-test: the release fixture's signed release runs
  the suite under Wine; the password from the environment):
    - the zip's segundos.exe passes `osslsigncode verify` against the
      throwaway certificate, dated the commit's time (SOURCE_DATE_EPOCH),
      and not against another certificate; with a byte of its program
      changed, or of the signing time in its signature, it fails; it runs
      under Wine (.ci/lib/check-program.sh); every other member of the zip is
      the unsigned zip's; the password is in no output and no file of DIR,
      and release.sh's TMPDIR is left empty; toolchain.txt names
      osslsigncode;
    - each .msi, where the release makes one, likewise: verified, and a
      byte of its cabinet changed fails; the segundos.exe it holds
      (msiextract) is the zip's, signed.
  The rebuild's way (an unsigned release, --no-test):
    - its segundos.exe carries no signature, and with the signed one's put
      on it (authenticode.py transplant) is the signed bytes; with a byte
      of it changed, it is not;
    - `authenticode.py signatures` of the signed release, given to
      release.sh --attach-windows-signatures: every file of that release is
      the signed release's, byte for byte.
Prints each case and what it saw; exits 1 where any fails.
"""
import datetime
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

sys.dont_write_bytecode = True
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import authenticode  # noqa: E402
sys.path.insert(0, os.path.join(TOP, ".ci", "windows"))
from certificates import Certificates, Failed  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PASSWORD = authenticode.PASSWORD_VARIABLE
failed = []
# The command running, which a signal to this check ends first.
running = None


def fail(what):
    print("signing.py: FAIL: %s" % what, file=sys.stderr)
    failed.append(what)


def run(command, env=None):
    """(status, standard output and error) of command."""
    global running
    with subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True) as process:
        running = process
        said, _ = process.communicate()
        running = None
    return process.returncode, said


def stop(number, _):
    """INT, TERM or HUP: the command running is sent TERM (release.sh then
    ends its builds) and waited for, KILLed after 60 s; then the check
    ends, removing its folder."""
    if running is not None and running.poll() is None:
        running.terminate()
        try:
            running.wait(60)
        except subprocess.TimeoutExpired:
            running.kill()
    sys.exit(128 + number)


def must(command):
    status, said = run(command)
    if status != 0:
        sys.exit("signing.py: %s: status %d:\n%s" % (" ".join(command), status, said))
    return said


def changed(path, out, at):
    """out: path with the byte at offset at changed."""
    with open(path, "rb") as file:
        data = bytearray(file.read())
    data[at] ^= 0x01
    with open(out, "wb") as file:
        file.write(data)


def verify(path, certificate):
    return run(["osslsigncode", "verify", "-CAfile", certificate, "-in", path])


def member(zip_path, name, out):
    """out: the member of zip_path whose last path part is name."""
    with zipfile.ZipFile(zip_path) as archive:
        found = [m for m in archive.namelist() if m.rsplit("/", 1)[-1] == name]
        if len(found) != 1:
            sys.exit("signing.py: %s: not one %s in it: %s" % (zip_path, name, found))
        with archive.open(found[0]) as source, open(out, "wb") as file:
            shutil.copyfileobj(source, file)
    return out


def members(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        return {m: archive.read(m) for m in archive.namelist()}


class Check:
    def __init__(self, work):
        self.work = work
        self.src = os.path.join(work, "src")
        self.env = {k: v for k, v in os.environ.items() if k != PASSWORD}

    def release(self, name, *options, env=None, path=None, dir_made=False):
        """Runs release.sh OPTIONS DIR from the clone, with a TMPDIR of its
        own; (status, what it said, DIR, its TMPDIR, whether anything was
        made in DIR's folder or TMPDIR, even if removed since: their
        modification times)."""
        folder = os.path.join(self.work, name)
        os.mkdir(folder)
        out = os.path.join(folder, "dir")
        tmp = os.path.join(folder, "tmp")
        os.mkdir(tmp, 0o700)
        if dir_made:
            os.mkdir(out, 0o700)
        environment = dict(self.env, TMPDIR=tmp, **(env or {}))
        if path:
            environment["PATH"] = path
        before = [os.stat(f).st_mtime_ns for f in (folder, tmp)]
        status, said = run([os.path.join(self.src, "packaging", "release.sh"), *options, out], env=environment)
        touched = before != [os.stat(f).st_mtime_ns for f in (folder, tmp)]
        with open(os.path.join(folder, "log"), "w") as file:
            file.write(said)
        return status, said, out, tmp, touched

    def refusals(self, good, password_file, wrong_file, expired, server, pem):
        no_tool = os.path.join(self.work, "no-osslsigncode")
        os.mkdir(no_tool)
        for entry in os.environ["PATH"].split(":"):
            if not os.path.isdir(entry):
                continue
            for name in os.listdir(entry):
                if name != "osslsigncode" and not os.path.lexists(os.path.join(no_tool, name)):
                    os.symlink(os.path.join(entry, name), os.path.join(no_tool, name))
        cases = [
            ("a file that is no PKCS#12 certificate", ["--sign-windows", pem, "--sign-windows-password-file",
                                                        password_file], {}, None,
             "%s: not a PKCS#12 certificate" % pem),
            ("a wrong password, from the file", ["--sign-windows", good, "--sign-windows-password-file",
                                                 wrong_file], {}, None, "%s: wrong password (the one given)" % good),
            ("a wrong password, from %s" % PASSWORD, ["--sign-windows", good], {PASSWORD: "not-it"}, None,
             "%s: wrong password (the one given)" % good),
            ("no password, for a certificate that has one", ["--sign-windows", good], {}, None,
             "%s: wrong password (none given)" % good),
            ("a password from the file and %s both" % PASSWORD,
             ["--sign-windows", good, "--sign-windows-password-file", password_file], {PASSWORD: "x"}, None,
             "in %s: give one" % PASSWORD),
            ("an expired certificate", ["--sign-windows", expired, "--sign-windows-password-file", password_file],
             {}, None, "%s: the certificate (CN = segundos expired (throwaway)) expired on Jan  1 00:00:00 2021 GMT"
             % expired),
            ("a certificate for TLS servers", ["--sign-windows", server, "--sign-windows-password-file",
                                                password_file], {}, None,
             "%s: the certificate is not for code signing (its uses: TLS Web Server Authentication)" % server),
            ("no osslsigncode", ["--sign-windows", good, "--sign-windows-password-file", password_file], {},
             no_tool, "--sign-windows needs osslsigncode, which is not installed"),
        ]
        print("### refusals, each before anything is written")
        for number, (case, options, env, path, expected) in enumerate(cases):
            status, said, out, tmp, touched = self.release("refused-%d" % number, "--no-test", *options, env=env,
                                                            path=path)
            left = os.listdir(tmp)
            if status != 1 or expected not in said or os.path.lexists(out) or left or touched or "### " in said:
                fail("%s: not refused as it should be (status %d; DIR %s; TMPDIR holds %s; %s; said:\n%s)"
                     % (case, status, "made" if os.path.lexists(out) else "not made", left or "nothing",
                        "something made and removed there" if touched else "nothing made there", said))
            else:
                print("%s: status 1, nothing written: %s" % (case, said.strip().splitlines()[-1]))

    def failing_signing(self, good, password_file):
        print("### a signing that fails: osslsigncode is /bin/false")
        false = os.path.join(self.work, "false-osslsigncode")
        os.mkdir(false)
        os.symlink(shutil.which("false"), os.path.join(false, "osslsigncode"))
        status, said, out, tmp, _ = self.release(
            "failing", "--no-test", "--sign-windows", good, "--sign-windows-password-file", password_file,
            path=false + ":" + os.environ["PATH"], dir_made=True)
        reached = "osslsigncode could not sign it" in said
        if status == 0 or not reached or os.listdir(out) or os.listdir(tmp):
            fail("a failing signing: status %d, the signing %s, DIR holds %s, TMPDIR holds %s"
                 % (status, "failed" if reached else "not reached", os.listdir(out), os.listdir(tmp)))
        else:
            print("status %d, at the package step: %s; DIR left empty, TMPDIR empty"
                  % (status, [line for line in said.splitlines() if "could not sign" in line][0]))

    def signed(self, name, certificate, other, epoch, exe):
        """The checks of the signed release's .exe or .msi name, at exe."""
        status, said = verify(exe, certificate)
        times = re.findall(r"Signing time: (.*)", said)
        when = int(authenticode.openssl_time(times[0]).timestamp()) if len(times) == 1 else None
        if status != 0 or "Signature verification: ok" not in said:
            fail("%s: osslsigncode verify against the throwaway certificate: status %d:\n%s" % (name, status, said))
        elif when != epoch:
            fail("%s: signed at %s, not at the commit's time %d" % (name, times, epoch))
        else:
            print("%s: osslsigncode verify against the throwaway certificate: status 0, signed %s (%d, the commit's)"
                  % (name, times[0], epoch))
        status, said = verify(exe, other)
        if status == 0:
            fail("%s: verified against another certificate too" % name)
        else:
            print("%s: against another certificate: status %d, %s" % (name, status, said.strip().splitlines()[-1]))
        with open(exe, "rb") as file:
            data = file.read()
        stamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%y%m%d%H%M%SZ")
        # Where each is found, and how far into it the byte changed is.
        if name.endswith(".msi"):
            places = [("a byte of its cabinet's header", b"MSCF\0\0\0\0", 8)]
        else:
            places = [("a byte of its program (the DOS stub)", b"This program cannot be run in DOS mode", 0)]
        places.append(("a digit of the signing time in its signature", b"\x17\x0d" + stamp.encode(), 14))
        for case, text, into in places:
            at = data.find(text)
            if at < 0:
                fail("%s: no %r in it, for %s" % (name, text, case))
                continue
            at += into
            copy = os.path.join(self.work, "changed-" + name)
            changed(exe, copy, at)
            status, said = verify(copy, certificate)
            shown = [line.strip() for line in said.splitlines() if "MISMATCH" in line or "verification:" in line]
            if status == 0:
                fail("%s: verified with %s changed (offset %d)" % (name, case, at))
            else:
                print("%s, %s changed (offset %d): status %d, %s" % (name, case, at, status, "; ".join(shown)))
            os.remove(copy)

    def main(self):
        print("### the throwaway certificates, a clone with the release-windows workflow only")
        now = datetime.datetime.now(datetime.timezone.utc)
        day = datetime.timedelta(days=1)
        password = secrets.token_hex(12)
        certificates = Certificates(os.path.join(self.work, "certificates"))
        good = certificates.make("good", now - day, now + 30 * day, password=password)
        other = certificates.make("other", now - day, now + 30 * day, password=password)
        expired = certificates.make("expired", datetime.datetime(2020, 1, 1), datetime.datetime(2021, 1, 1),
                                    password=password)
        server = certificates.make("server", now - day, now + 30 * day, uses="server", password=password)
        password_file = os.path.join(certificates.folder, "password")
        with open(password_file, "w") as file:
            file.write(password + "\n")
        wrong_file = os.path.join(certificates.folder, "wrong")
        with open(wrong_file, "w") as file:
            file.write("not-" + password + "\n")
        must(["git", "clone", "-q", "--no-hardlinks", TOP, self.src])
        must([os.path.join(TOP, ".ci", "builds", "clone-edit.py"), "keep-workflows",
              os.path.join(self.src, "CMakePresets.json"), "release-windows"])
        must(["git", "-C", self.src, "-c", "user.name=CI", "-c", "user.email=ci@segundos.invalid",
              "commit", "-qam", "The release-windows workflow only"])
        epoch = int(must(["git", "-C", self.src, "log", "-1", "--format=%ct"]).strip())
        print("certificates: %s; commit time %d" % (", ".join(os.path.basename(c) for c in
                                                               (good, other, expired, server)), epoch))

        self.refusals(good, password_file, wrong_file, expired, server, good[:-len(".p12")] + ".pem")
        self.failing_signing(good, password_file)

        print("### the signed release, --no-test, the password from %s" % PASSWORD)
        status, said, signed_dir, tmp, _ = self.release("signed", "--no-test", "--sign-windows", good,
                                                        env={PASSWORD: password})
        if status != 0:
            print(said[-4000:], file=sys.stderr)
            sys.exit("signing.py: the signed release failed (status %d)" % status)
        print("release.sh: status 0; %s" % " ".join(sorted(os.listdir(signed_dir))))
        leaks = []
        for name in os.listdir(signed_dir):
            with open(os.path.join(signed_dir, name), "rb") as file:
                if password.encode() in file.read():
                    leaks.append(name)
        if password in said or leaks or os.listdir(tmp):
            fail("the password in release.sh's output (%s), in %s; its TMPDIR holds %s"
                 % (password in said, leaks or "no file", os.listdir(tmp) or "nothing"))
        else:
            print("the password: in no output of release.sh and no file of DIR; its TMPDIR left empty")
        with open(os.path.join(signed_dir, "toolchain.txt")) as file:
            recorded = [line.strip() for line in file if line.startswith("osslsigncode:")]
        version = must(["osslsigncode", "--version"]).splitlines()[0].replace(" using:", "")
        if len(recorded) != 1 or version not in recorded[0]:
            fail("toolchain.txt: %s, not %s" % (recorded, version))
        else:
            print("toolchain.txt: %s" % recorded[0])
        zips = [n for n in os.listdir(signed_dir) if n.endswith(".zip")]
        msis = sorted(n for n in os.listdir(signed_dir) if n.endswith(".msi"))
        if len(zips) != 1:
            sys.exit("signing.py: not one zip in the signed release: %s" % zips)
        zip_path = os.path.join(signed_dir, zips[0])
        exe = member(zip_path, "segundos.exe", os.path.join(self.work, "signed.exe"))
        certificate = good[:-len(".p12")] + ".pem"
        other_pem = other[:-len(".p12")] + ".pem"
        self.signed("segundos.exe", certificate, other_pem, epoch, exe)
        for msi in msis:
            self.signed(msi, certificate, other_pem, epoch, os.path.join(signed_dir, msi))
            self.msi_program(os.path.join(signed_dir, msi), exe)
        if not msis:
            print("no .msi in the release: its checks left out")
        self.wine(exe)

        print("### an unsigned release, --no-test: the signature taken off the signed .exe, put on its own")
        status, said, unsigned_dir, _, _ = self.release("unsigned", "--no-test")
        if status != 0:
            print(said[-4000:], file=sys.stderr)
            sys.exit("signing.py: the unsigned release failed (status %d)" % status)
        unsigned_zip = os.path.join(unsigned_dir, zips[0])
        built = member(unsigned_zip, "segundos.exe", os.path.join(self.work, "unsigned.exe"))
        if authenticode.extract(built, os.path.join(self.work, "unsigned.signature")):
            fail("the unsigned release's segundos.exe carries a signature")
        mine, theirs = members(zip_path), members(unsigned_zip)
        other_members = sorted(m for m in mine if mine[m] != theirs.get(m) and not m.endswith("/segundos.exe"))
        if sorted(mine) != sorted(theirs) or other_members:
            fail("the signed zip's members other than segundos.exe are not the unsigned zip's: %s" % other_members)
        else:
            print("the zips: the same %d members, only segundos.exe differs (%d bytes signed, %d not)"
                  % (len(mine), os.path.getsize(exe), os.path.getsize(built)))
        same, how = authenticode.same_but_signature(exe, built)
        print("segundos.exe, transplant: %s" % how)
        if not same:
            fail("segundos.exe: the unsigned one with the signature put on it is not the signed one")
        planted = os.path.join(self.work, "planted.exe")
        with open(built, "rb") as file:
            stub = file.read().find(b"This program cannot be run in DOS mode")
        changed(built, planted, stub)
        same, how = authenticode.same_but_signature(exe, planted)
        print("segundos.exe with a byte changed, transplant: %s" % how.splitlines()[0])
        if same:
            fail("segundos.exe with a byte changed came out the signed bytes")

        print("### the signatures of the signed release, attached by release.sh --attach-windows-signatures")
        request = os.path.join(self.work, "request")
        names = authenticode.signatures(signed_dir, request)
        print("authenticode.signatures: %s" % " ".join(names))
        if names != sorted(["segundos.exe"] + msis):
            fail("the signatures taken are of %s, not of segundos.exe %s" % (names, " ".join(msis)))
        status, said, attached_dir, _, _ = self.release("attached", "--no-test", "--attach-windows-signatures", request)
        if status != 0:
            print(said[-4000:], file=sys.stderr)
            sys.exit("signing.py: the release with the signatures attached failed (status %d)" % status)
        files = sorted(os.listdir(signed_dir))
        if sorted(os.listdir(attached_dir)) != files:
            fail("the release with the signatures attached has %s, not %s" % (sorted(os.listdir(attached_dir)), files))
        for name in files:
            with open(os.path.join(signed_dir, name), "rb") as a, open(os.path.join(attached_dir, name), "rb") as b:
                if a.read() != b.read():
                    fail("%s: not the signed release's bytes once the signatures are attached" % name)
                else:
                    print("%s: the signed release's bytes" % name)

    def msi_program(self, msi, exe):
        """The segundos.exe the .msi installs is the zip's, signed."""
        into = os.path.join(self.work, "msi-files")
        os.mkdir(into)
        status, said = run(["msiextract", "-C", into, msi])
        found = [os.path.join(root, "segundos.exe") for root, _, files in os.walk(into) if "segundos.exe" in files]
        with open(exe, "rb") as file:
            signed = file.read()
        if status != 0 or len(found) != 1:
            fail("%s: msiextract: status %d, %d segundos.exe:\n%s" % (os.path.basename(msi), status, len(found), said))
        else:
            with open(found[0], "rb") as file:
                if file.read() != signed:
                    fail("%s: its segundos.exe is not the zip's signed one" % os.path.basename(msi))
                else:
                    print("%s: its segundos.exe is the zip's, signed, byte for byte" % os.path.basename(msi))
        shutil.rmtree(into)

    def wine(self, exe):
        print("### the signed segundos.exe under Wine")
        env = dict(self.env, WINEPREFIX=os.path.join(self.work, "wine"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        try:
            status, said = run([WINE, "wineboot", "--init"], env=env)
            if status != 0:
                fail("wineboot --init: status %d:\n%s" % (status, said))
                return
            status, said = run([os.path.join(TOP, ".ci", "lib", "check-program.sh"), "--crlf", WINE, exe], env=env)
            if status != 0:
                fail("the signed segundos.exe under Wine:\n%s" % said)
            else:
                print("segundos.exe, signed: 123456 typed, the output of tests/output-123456 (CR LF), status 0")
        finally:
            subprocess.run(["sh", os.path.join(TOP, "tests", "wine-session.sh"), "stop", WINE, WINESERVER],
                           env=env, stdin=subprocess.DEVNULL)


def main():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)
    work = tempfile.mkdtemp(prefix="segundos-signing.")
    try:
        Check(work).main()
    except Failed as error:
        print("signing.py: %s" % error, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(work):
            print("signing.py: %s could not be removed" % work, file=sys.stderr)
    if failed:
        print("signing.py: %d case(s) failed" % len(failed), file=sys.stderr)
        return 1
    print("signing.py: every case as it should be")
    return 0


if __name__ == "__main__":
    sys.exit(main())

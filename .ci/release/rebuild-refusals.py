#!/usr/bin/python3
"""rebuild-refusals.py DIR KEYRING: .ci/rebuild.sh refuses each planted fault
of a release folder before anything of it is unpacked or run. DIR is a
release folder packaging/release.sh made with --sign, KEYRING its key as
`gpg --export` writes it. Each case is a copy of DIR with one fault:
  - the source tarball repacked (.ci/release/plant-member.py) with a character
    device 1,3, an absolute symbolic link, a ".." link, a link that leaves
    the tarball's folder through another link, or a hard link out of it; or
    with an extra .deb that SHA256SUMS does not list; each folder's
    checksums made again and signed again by a key made here for the
    check, so that the planted fault is all that is wrong;
  - SHA256SUMS with one byte changed after DIR's signature; a folder
    signed by the check's key, checked against KEYRING;
  - a copy of DIR checked with --unsigned; DIR without its signatures
    checked with --key.
Each must exit 1 with its refusal (the file and the reason). rebuild.sh
runs with a TMPDIR of the case's own and, first on PATH, an unshare that
only says it was reached and fails (a link to this program, which does
that when it is run as unshare): the rebuild's namespaces, where it unpacks
and runs anything, start with unshare, so a refusal reached there came
before any unpacking or process of the rebuild's user. A case, the check's
own folder with no fault (its tarball with symbolic and hard links that
stay inside its folder), must get past every check and stop only there,
which proves the planted folders are good but for their fault. That folder
is refused, too, with a TMPDIR that does not exist, or that others may
write without the sticky bit; as root, with a TMPDIR that is a symbolic
link of another uid's (lchown, to an id of no account's); as another
user, with a TMPDIR of the caller's that it may not write (0500), where no
folder can be made. After each case, the TMPDIR it gave rebuild.sh is as
before (empty, or missing), and no device node is anywhere in the check's
folder. The check's folder and its GNUPGHOME go on any exit, the
GNUPGHOME's agent ended first (.ci/release/gnupg-end.py). Needs no root; needs gpg
and Debian's python3.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
# The files of .ci this one runs or imports, each by one path.
REBUILD = os.path.join(TOP, ".ci", "rebuild.sh")
PLANT_MEMBER = os.path.join(HERE, "plant-member.py")
GNUPG_END = os.path.join(HERE, "gnupg-end.py")
PROCS = os.path.join(TOP, ".ci", "lib", "procs.py")

sys.path.insert(0, os.path.dirname(PROCS))
import procs  # noqa: E402

PYTHON = "/usr/bin/python3"
NAME = "rebuild-refusals.py"
REACHED = "unshare: reached, once every check had passed"
TARBALL = re.compile(r"segundos-[0-9]+\.[0-9]+\.[0-9]+\.tar\.gz")


def sha256sum(folder, name):
    """The line of sha256sum for the file name of folder."""
    return subprocess.run(["sha256sum", "--", name], cwd=folder, check=True, stdout=subprocess.PIPE,
                          text=True).stdout


class Check:
    def __init__(self, release, keyring, tarball):
        self.release, self.keyring, self.tarball = release, keyring, tarball
        self.tmp = tempfile.mkdtemp()
        self.gnupghome = os.path.join(self.tmp, "gnupg")

    def cleanup(self):
        subprocess.run([PYTHON, GNUPG_END, self.gnupghome])
        subprocess.run(["rm", "-rf", "--one-file-system", self.tmp])

    def gpg(self, *args, **run):
        return subprocess.run(["gpg", "--batch", *args], env=dict(os.environ, GNUPGHOME=self.gnupghome),
                              check=True, **run)

    def sign_again(self, folder):
        """Writes SHA256SUMS and each .sha256 of folder again from its files,
        and signs SHA256SUMS and the source tarball with the check's key."""
        with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8") as file:
            names = [line.split()[1] for line in file if line.strip()]
        lines = {name: sha256sum(folder, name) for name in names}
        with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8") as file:
            file.write("".join(lines[name] for name in names))
        for name in names:
            if os.path.exists(os.path.join(folder, name + ".sha256")):
                with open(os.path.join(folder, name + ".sha256"), "w", encoding="utf-8") as file:
                    file.write(lines[name])
        for name in "SHA256SUMS", self.tarball:
            self.gpg("--yes", "--armor", "--detach-sign", "--output", os.path.join(folder, name + ".asc"),
                     os.path.join(folder, name))

    def copy(self, case, source=None):
        folder = os.path.join(self.tmp, case)
        subprocess.run(["cp", "-a", "--", source or self.release, folder], check=True)
        return folder

    def plant(self, case, *members):
        """Makes the folder of case: a copy of DIR whose source tarball has,
        after its own members, members (KIND NAME VALUE...,
        .ci/release/plant-member.py), signed again by the check's key."""
        folder = self.copy(case)
        if members:
            subprocess.run([PYTHON, PLANT_MEMBER, os.path.join(self.release, self.tarball),
                            os.path.join(folder, self.tarball), *members], check=True)
        self.sign_again(folder)

    def entries(self, folder):
        """What folder holds, if it is there."""
        if not os.path.lexists(folder):
            return None
        found = []
        for top, folders, files in os.walk(folder):
            found += [os.path.relpath(os.path.join(top, name), folder) for name in folders + files]
        return sorted(found)

    def devices(self):
        found = []
        for top, folders, files in os.walk(self.tmp):
            if top == self.tmp and "gnupg" in folders:
                folders.remove("gnupg")
            for name in folders + files:
                mode = os.lstat(os.path.join(top, name)).st_mode
                if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
                    found.append(os.path.join(top, name))
        return found

    def run(self):
        tmp, tarball, top = self.tmp, self.tarball, self.tarball[:-len(".tar.gz")]
        os.mkdir(self.gnupghome, 0o700)
        self.gpg("--quiet", "--passphrase", "", "--quick-gen-key",
                 "rebuild-refusals check <check@segundos.invalid>", "ed25519", "sign", "never",
                 stderr=subprocess.DEVNULL)
        ours = os.path.join(tmp, "check-key.gpg")
        with open(ours, "wb") as file:
            self.gpg("--export", stdout=file)

        self.plant("device", "chr", f"{top}/dev-null", "1,3")
        self.plant("absolute-link", "sym", f"{top}/passwd", "/etc/passwd")
        self.plant("dotdot-link", "sym", f"{top}/up", "../../..")
        self.plant("through-link", "sym", f"{top}/here", ".", "sym", f"{top}/out", "here/..")
        self.plant("hard-link", "hard", f"{top}/shadow", "../../etc/shadow")
        # Links that stay inside the folder, which rebuild.sh takes.
        self.plant("good", "sym", f"{top}/inside", "src/segundos.cpp", "sym", f"{top}/up-and-in", f"../{top}/src",
                   "hard", f"{top}/same", f"{top}/CMakeLists.txt")
        unlisted = self.copy("unlisted", os.path.join(tmp, "good"))
        deb = next(name for name in sorted(os.listdir(self.release)) if re.fullmatch(r"segundos_.*_amd64\.deb", name))
        shutil.copyfile(os.path.join(self.release, deb), os.path.join(unlisted, "segundos_9.9.9_amd64.deb"))
        changed = self.copy("changed-byte")
        with open(os.path.join(changed, "SHA256SUMS"), "r+b") as file:
            first = file.read(1)
            file.seek(0)
            file.write(b"1" if first == b"0" else b"0")
        self.copy("signed")
        unsigned = self.copy("unsigned")
        for name in "SHA256SUMS.asc", tarball + ".asc":
            os.unlink(os.path.join(unsigned, name))

        # The unshare rebuild.sh meets first once DIR's checks are passed.
        os.mkdir(os.path.join(tmp, "path"))
        os.symlink(os.path.realpath(__file__), os.path.join(tmp, "path", "unshare"))

        # TMPDIRs rebuild.sh must refuse, for the good folder.
        for name, mode in ("writable", 0o777), ("target", 0o700), ("unwritable", 0o500):
            os.mkdir(os.path.join(tmp, name))
            os.chmod(os.path.join(tmp, name), mode)
        os.symlink(os.path.join(tmp, "target"), os.path.join(tmp, "link"))

        # case, how rebuild.sh is run (ours: the check's key, given:
        # KEYRING), its TMPDIR (None: a new folder of the case's own), what it
        # must say.
        cases = [
            ("device", "ours", None,
             f"{tarball}: '{top}/dev-null': a character device 1,3, not a regular file, a folder or a link: refused"),
            ("absolute-link", "ours", None,
             f"{tarball}: '{top}/passwd': a symbolic link to the absolute path '/etc/passwd': refused"),
            ("dotdot-link", "ours", None,
             f"{tarball}: '{top}/up': a symbolic link to '../../..', which leaves the tarball's folder {top}: refused"),
            ("through-link", "ours", None,
             f"{tarball}: '{top}/out': a symbolic link to 'here/..', which leaves the tarball's folder {top}: refused"),
            ("hard-link", "ours", None,
             f"{tarball}: '{top}/shadow': a hard link to '../../etc/shadow', not a regular file met before it: refused"),
            ("unlisted", "ours", None, f"{tmp}/unlisted/segundos_9.9.9_amd64.deb: not listed in SHA256SUMS"),
            ("changed-byte", "given", None,
             f"{tmp}/changed-byte/SHA256SUMS.asc: not a good signature of SHA256SUMS by a key of {self.keyring} (gpgv)"),
            ("good", "given", None,
             f"{tmp}/good/SHA256SUMS.asc: not a good signature of SHA256SUMS by a key of {self.keyring} (gpgv)"),
            ("unsigned", "given", None,
             f"{tmp}/unsigned/SHA256SUMS.asc: missing: DIR is not signed; for a folder release.sh made without --sign,"
             " use --unsigned: refused"),
            ("signed", "unsigned", None, f"{tmp}/signed/SHA256SUMS.asc: DIR is signed: check it with --key KEYRING"),
            ("good", "ours", f"{tmp}/missing", f"TMPDIR {tmp}/missing: no such folder: refused"),
            ("good", "ours", f"{tmp}/writable",
             f"TMPDIR {tmp}/writable: {tmp}/writable may be written by others (mode 777, no sticky bit): refused"),
            ("good", "ours", None, REACHED),
        ]
        if os.geteuid() == 0:
            # An id of no account: past every id of /etc/passwd below nobody.
            with open("/etc/passwd", encoding="utf-8", errors="replace") as file:
                ids = [int(fields[2]) for fields in (line.split(":") for line in file)
                       if len(fields) > 2 and fields[2].isdigit()]
            stranger = max([id for id in ids if id < 65534] + [0]) + 1
            os.lchown(os.path.join(tmp, "link"), stranger, -1)
            cases.append(("good", "ours", f"{tmp}/link",
                          f"TMPDIR {tmp}/link: {tmp}/link is a symbolic link (to {tmp}/target) of uid {stranger},"
                          " neither yours (uid 0) nor root's: refused"))
        else:
            cases.append(("good", "ours", f"{tmp}/unwritable",
                          f"TMPDIR {tmp}/unwritable: no folder could be made in it (Permission denied): refused"))

        options = {"ours": ["--key", ours], "given": ["--key", self.keyring], "unsigned": ["--unsigned"]}
        failed = False
        for case, how, rowtmp, expected in cases:
            made = rowtmp is None
            if made:
                rowtmp = tempfile.mkdtemp(prefix="tmpdir.", dir=tmp)
            before = self.entries(rowtmp)
            env = dict(os.environ, TMPDIR=rowtmp, PATH=f"{tmp}/path:{os.environ.get('PATH', '')}", LC_ALL="C")
            done = subprocess.run([REBUILD, *options[how], os.path.join(tmp, case)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            said = done.stdout.decode(errors="replace")
            wrong = []
            if done.returncode != 1:
                wrong.append(f"exit status {done.returncode}, not 1")
            if expected not in said:
                wrong.append(f"no \"{expected}\"")
            left = self.entries(rowtmp)
            if left != before:
                wrong.append(f"left in its TMPDIR: {' '.join(sorted(set(left or []) - set(before or [])))}")
            devices = self.devices()
            if devices:
                wrong.append(f"a device node made: {' '.join(devices)}")
            if wrong:
                failed = True
                print(f"FAIL {case} ({how}, TMPDIR {rowtmp}): {'; '.join(wrong)}; rebuild.sh said:", file=sys.stderr)
                for line in said.splitlines():
                    print("  " + line, file=sys.stderr)
            else:
                print(f"ok   {case} ({how}): {next(line for line in said.splitlines() if expected in line)}",
                      flush=True)
            if made:
                subprocess.run(["rm", "-rf", "--one-file-system", rowtmp])
        if failed:
            print(f"{NAME}: a planted fault was not refused as it should be", file=sys.stderr)
            return 1
        print(f"{NAME}: every planted fault refused before anything was unpacked or run")
        return 0


def main(argv):
    if os.path.basename(argv[0]) == "unshare":
        # The unshare first on rebuild.sh's PATH.
        print(REACHED, file=sys.stderr)
        return 1
    if len(argv) != 3:
        print("usage: .ci/release/rebuild-refusals.py DIR KEYRING", file=sys.stderr)
        return 2
    try:
        release = os.path.realpath(argv[1], strict=True)
    except OSError:
        print(f"{NAME}: {argv[1]}: no such folder", file=sys.stderr)
        return 2
    try:
        keyring = os.path.realpath(argv[2], strict=True)
    except OSError:
        print(f"{NAME}: {argv[2]}: no such file", file=sys.stderr)
        return 2
    tarballs = [name for name in os.listdir(release) if TARBALL.fullmatch(name)] if os.path.isdir(release) else []
    if len(tarballs) != 1 or not os.path.isfile(os.path.join(release, "SHA256SUMS.asc")):
        print(f"{NAME}: {release}: not a signed release folder with one source tarball", file=sys.stderr)
        return 2
    procs.exit_on_signals()
    check = Check(release, keyring, tarballs[0])
    try:
        return check.run()
    finally:
        check.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

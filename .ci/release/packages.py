#!/usr/bin/python3
"""packages.py [--windows-certificate PEM] DIR: checks the release assets
that packaging/release.sh left in DIR:
  - SHA256SUMS and every .sha256 match, each line "SHA256  NAME", and
    SHA256SUMS names every asset, in order (LC_ALL=C), and nothing else;
  - where the release is signed, gpg --verify accepts both signatures,
    SHA256SUMS.asc and the source tarball's .asc, with the keys of the
    user's gpg (GNUPGHOME, else ~/.gnupg); one of them without the other
    fails, and neither is an asset;
  - there is a .deb for each CPU of packaging/cpus and a tarball for each
    that has one, and no other;
  - lintian finds no error or warning in any .deb, each says Multi-Arch:
    foreign and the architecture its name gives;
  - every archive (the tarballs, the zip, each .deb's files) holds entries
    owned by root (0/0, and by name root/root where it names one), folders
    and executables 0755, other files 0644, all dated SOURCE_DATE_EPOCH, in
    the order tar --sort=name and dpkg-deb give (each folder by name, its
    contents right after it; .ci/release/entries.py); the zip's times are its DOS
    times, which equal SOURCE_DATE_EPOCH in UTC, an odd second rounded up
    as zip stores it, and neither its central nor its local headers hold an
    extra field (times, uid/gid);
  - the program of each .deb and Linux tarball runs on its CPU, natively
    or under qemu-user as each CPU model the table gives for its compiler,
    and segundos.exe under Wine, with the whole of standard output,
    standard error and the exit status compared (.ci/lib/check-program.sh); the
    programs of CPUs built by the same compiler are byte for byte the same;
    the zip's texts have CR LF line ends and no other, and the .exe needs no
    DLL but three every Windows has (KERNEL32 and msvcrt; ADVAPI32, whose
    random numbers seed the stack protector's canary);
  - with --windows-certificate PEM (the certificate release.sh
    --sign-windows signed with, PEM), the zip's segundos.exe and each
    segundos-*-windows-*.msi pass `osslsigncode verify -CAfile PEM`, and
    their signing time is SOURCE_DATE_EPOCH: one unsigned, or signed by
    another certificate, fails; without it, none carries an Authenticode
    signature (osslsigncode extract-signature finds none);
  - each package holds its THIRD-PARTY-NOTICES, and every link in a README
    it holds names a file of the same package (not one outside it);
  - the source tarball has one top folder, segundos-VERSION, and
    .source-commit there: one line, the 40 hex digits of a commit id;
  - there is an .rpm for each CPU whose row has an RPM architecture, and no
    other, named NAME-VERSION-RELEASE.ARCH.rpm as its header says; rpmlint
    finds in none anything packaging/rpmlint.toml does not justify, but an
    unsigned release's want of signatures (packaging/unsigned.rpmlintrc);
    each header has the architecture of the table, a License naming the
    terms of segundos and of every library its THIRD-PARTY-NOTICES names,
    the build time SOURCE_DATE_EPOCH, a build host that is not this
    machine, no relocation prefix; its entries are owned by root, 0755 or
    0644, dated SOURCE_DATE_EPOCH, and the folders it owns are its own;
    the program and manual pages are there, the docs %doc and LICENSE
    %license; in a signed release each is signed by the key that signed
    SHA256SUMS.asc (rpmkeys --checksig), in an unsigned one none is;
  - each .rpm installs with rpm into a new, empty root, rpm -V finds it
    whole, its program runs there as the .deb's does and is the .deb's
    program byte for byte, both manual pages are there, and rpm -e leaves
    none of its files. As root that root is a folder; as another user, the
    same in a user namespace where that user is root (unshare -r).
Each fault is printed as it is found, "packages.py: FILE: what is wrong",
and the check goes on with what does not depend on it; at the end every
fault is listed again and it exits 1 where there was one, 2 for a wrong
command line. The tools run with a HOME, TMPDIR and WINEPREFIX of a
temporary folder of this check's own; each runs in a process group of its
own, which a TERM, INT or HUP to this check ends (TERM, KILL 5 s later)
before Wine's session is ended (tests/wine-session.sh stop) and the folder
removed; it then exits 128 + the signal's number.
The .debs are installed on fresh systems by .ci/fresh/fresh.py.
"""
import fnmatch
import glob
import gzip
import hashlib
import os
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "packaging"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import authenticode  # noqa: E402
import cpus  # noqa: E402
import entries  # noqa: E402
import procs  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
CHECK_PROGRAM = os.path.join(TOP, ".ci", "lib", "check-program.sh")
# The SPDX terms the License of an .rpm must hold for segundos and for each
# component its THIRD-PARTY-NOTICES names as linked into the program.
SPDX_OF = {
    "segundos": "MIT",
    "GNU C Library": "LGPL-2.1-or-later",
    "GNU C++ Library (libstdc++)": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "GCC runtime library (libgcc)": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
# What every .rpm holds: mode, flags (d %doc, l %license) and path.
RPM_FILES = (
    ("-rwxr-xr-x", "-", "/usr/bin/segundos"),
    ("-rw-r--r--", "d-", "/usr/share/man/man1/segundos.1.gz"),
    ("-rw-r--r--", "d-", "/usr/share/man/pt_BR/man1/segundos.1.gz"),
    ("-rw-r--r--", "d-", "/usr/share/doc/segundos/README.md"),
    ("-rw-r--r--", "d-", "/usr/share/doc/segundos/README.pt-BR.md"),
    ("-rw-r--r--", "d-", "/usr/share/doc/segundos/THIRD-PARTY-NOTICES"),
    ("-rw-r--r--", "l-", "/usr/share/licenses/segundos/LICENSE"),
)
MANUAL_PAGES = ("man1/segundos.1.gz", "pt_BR/man1/segundos.1.gz")
TAR_TYPES = {tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l",
             tarfile.LNKTYPE: "h", tarfile.CHRTYPE: "c", tarfile.BLKTYPE: "b", tarfile.FIFOTYPE: "p",
             tarfile.CONTTYPE: "C"}


class Usage(Exception):
    pass


class Stop(Exception):
    """What the rest of the checks of one asset need is wrong: its fault is
    already recorded."""


class Check:
    def __init__(self, folder, work):
        self.dir = folder
        self.work = work
        self.faults = []
        self.wine = False
        self.program_of = {}
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.mkdir(os.path.join(work, "tmp"))
        self.env = dict(os.environ)
        # gpg keeps the user's keys; rpm, rpmkeys, rpmlint and lintian a home
        # of this check's own, rpm's keys in a database of its own.
        self.env["GNUPGHOME"] = os.environ.get("GNUPGHOME") or os.path.join(os.path.expanduser("~"), ".gnupg")
        self.env.update(HOME=home, TMPDIR=os.path.join(work, "tmp"), WINEPREFIX=os.path.join(work, "wine"),
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        with open(os.path.join(home, ".rpmmacros"), "w") as macros:
            macros.write("%%_dbpath %s\n" % os.path.join(work, "rpm-keys"))
        os.mkdir(os.path.join(work, "rpm-keys"))

    # What is wrong, named: FILE (an asset, or a path under the work folder,
    # shown relative to it) and what.
    def fault(self, where, what):
        text = "%s: %s" % (self.shown(where), what)
        self.faults.append(text)
        print("packages.py: " + text, file=sys.stderr, flush=True)

    def shown(self, path):
        if path.startswith(self.work + "/"):
            return path[len(self.work) + 1:]
        if path.startswith(self.dir + "/"):
            return path[len(self.dir) + 1:]
        return path

    def run(self, *command, stdin=None, out=True, err=True, env=None):
        """Runs command in a process group of its own, its standard input
        stdin (bytes) or nothing; returns (status, stdout, stderr), each
        stream bytes where captured (out or err False), else None and
        shown. Whatever stops this check meanwhile ends the group first."""
        sys.stdout.flush()
        child = subprocess.Popen(command, env=dict(self.env, **(env or {})), start_new_session=True,
                                 stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                                 stdout=None if out else subprocess.PIPE, stderr=None if err else subprocess.PIPE)
        try:
            stdout, stderr = child.communicate(stdin)
        except BaseException:
            end_group(child)
            raise
        return child.returncode, stdout, stderr

    def output(self, *command, where, what, stdin=None):
        """The standard output of command, which must succeed; else a
        fault of where, its standard error shown, and Stop."""
        status, stdout, stderr = self.run(*command, stdin=stdin, out=False, err=False)
        if status != 0:
            sys.stderr.buffer.write(stderr)
            self.fault(where, "%s fails (status %d)" % (what, status))
            raise Stop
        return stdout

    def section(self, title):
        print("### " + title, flush=True)

    # The checks, in order.
    def all(self):
        self.section("checksums")
        self.source_tarball()
        self.each(self.checksums)
        self.section("signatures")
        self.each(self.signatures)
        self.epoch = self.source_epoch()
        self.table()
        self.section("one .deb for each CPU of packaging/cpus, and a tarball for each that has one")
        self.linux_set()
        self.section("Debian packages")
        for deb in self.assets("*.deb"):
            self.each(self.deb, deb)
        self.section("Linux tarballs")
        for tarball in self.assets("segundos-*-linux-*.tar.gz"):
            self.each(self.linux_tarball, tarball)
        self.section("the source tarball")
        self.each(self.source_folder, self.source)
        self.section("RPM packages")
        self.each(self.rpms)
        self.section("the Windows zip under Wine")
        zips = self.assets("segundos-*-windows-*.zip")
        if not zips:
            self.fault(self.dir, "no segundos-VERSION-windows-CPU.zip")
        for zip_file in zips:
            self.each(self.windows_zip, zip_file)
        msis = self.assets("segundos-*-windows-*.msi")
        if msis:
            self.section("the Windows Installer packages' signatures")
        for msi in msis:
            self.each(self.authenticode, msi, msi, os.path.basename(msi))

    def each(self, check, *args):
        try:
            check(*args)
        except Stop:
            pass

    def assets(self, pattern):
        return sorted(glob.glob(os.path.join(glob.escape(self.dir), pattern)), key=os.fsencode)

    def source_tarball(self):
        found = [p for p in self.assets("segundos-*.tar.gz")
                 if re.fullmatch(r"segundos-[0-9.]+\.tar\.gz", os.path.basename(p))]
        if len(found) != 1:
            self.fault(self.dir, "not one source tarball segundos-VERSION.tar.gz but %d: %s" % (
                len(found), " ".join(map(os.path.basename, found))))
            raise Stop
        self.source = found[0]
        self.signer, self.signed = None, False
        self.source_name = os.path.basename(self.source)
        self.top = self.source_name[:-len(".tar.gz")]
        self.version = self.top[len("segundos-"):]

    def checksums(self):
        """SHA256SUMS and each .sha256 match the files they name, and
        SHA256SUMS names every asset, in order."""
        named = []
        sums = [os.path.join(self.dir, "SHA256SUMS")] + self.assets("*.sha256")
        if len(sums) == 1:
            self.fault(self.dir, "no .sha256")
        for sum_file in sums:
            try:
                with open(sum_file, "rb") as f:
                    lines = f.read().splitlines()
            except OSError as error:
                self.fault(sum_file, "cannot be read: %s" % error.strerror)
                continue
            if not lines:
                self.fault(sum_file, "empty")
            for number, line in enumerate(lines, 1):
                match = re.fullmatch(rb"([0-9a-f]{64})  ([^/\\\s][^/\\]*)", line)
                if not match:
                    self.fault(sum_file, "line %d is not \"SHA256  NAME\" of a file here: %r" % (number, line))
                    continue
                name = os.fsdecode(match.group(2))
                if sum_file.endswith("/SHA256SUMS"):
                    named.append(name)
                path = os.path.join(self.dir, name)
                try:
                    digest = sha256(path)
                except OSError as error:
                    self.fault(sum_file, "line %d: %s: %s" % (number, name, error.strerror))
                    continue
                if digest != match.group(1).decode():
                    self.fault(sum_file, "line %d: %s: its SHA256 is %s" % (number, name, digest))
                elif sum_file.endswith("/SHA256SUMS"):
                    print("%s: OK" % name)
        left_out = {"SHA256SUMS", "toolchain.txt", "SHA256SUMS.asc", self.source_name + ".asc"}
        assets = sorted((n for n in os.listdir(self.dir) if os.path.isfile(os.path.join(self.dir, n))
                         and not os.path.islink(os.path.join(self.dir, n))
                         and not n.endswith(".sha256") and n not in left_out), key=os.fsencode)
        for name in assets:
            if name not in named:
                self.fault(os.path.join(self.dir, "SHA256SUMS"), "does not name %s" % name)
        for name in named:
            if name not in assets:
                self.fault(os.path.join(self.dir, "SHA256SUMS"), "names %s, which is not an asset" % name)
        if set(named) == set(assets) and named != assets:
            self.fault(os.path.join(self.dir, "SHA256SUMS"), "its names are not each once in order (LC_ALL=C)")

    def signatures(self):
        """Both signatures or neither; gpg --verify accepts each."""
        files = [os.path.join(self.dir, "SHA256SUMS"), self.source]
        signed = [f for f in files if os.path.lexists(f + ".asc")]
        self.signed = bool(signed)
        if not signed:
            print("not signed: neither SHA256SUMS.asc nor %s.asc" % self.source_name)
            return
        if len(signed) == 1:
            self.fault(signed[0] + ".asc", "without the other signature: a signed release signs both SHA256SUMS "
                       "and %s" % self.source_name)
            return
        good = {}
        for file in signed:
            good[file] = self.run("gpg", "--batch", "--verify", file + ".asc", file)[0] == 0
            if not good[file]:
                self.fault(file + ".asc", "gpg --verify fails")
        if not good.get(files[0]):
            return
        _, status_lines, _ = self.run("gpg", "--batch", "--status-fd", "1", "--verify", files[0] + ".asc", files[0],
                                      out=False, err=False)
        signers = sorted({line.split()[11].decode() for line in status_lines.splitlines()
                          if len(line.split()) > 11 and line.split()[1] == b"VALIDSIG"})
        if len(signers) != 1:
            self.fault(files[0] + ".asc", "not one key named as its signer: %s" % (" ".join(signers) or "none"))
            return
        self.signer = signers[0]

    def source_epoch(self):
        """SOURCE_DATE_EPOCH: the number of */.source-date-epoch in the
        source tarball."""
        try:
            with tarfile.open(self.source, "r:gz") as tar:
                text = b"".join(tar.extractfile(m).read() for m in tar.getmembers()
                                if m.isfile() and fnmatch.fnmatchcase(m.name, "*/.source-date-epoch"))
        except (OSError, tarfile.TarError, EOFError) as error:
            self.fault(self.source, "cannot be read: %s" % error)
            raise Stop
        if not re.fullmatch(rb"[0-9]+\n*", text):
            self.fault(self.source, "no */.source-date-epoch holding a number: %r" % text[:200])
            raise Stop
        epoch = int(text)
        print("the time of the sources: %d (%s)" % (epoch, time.strftime("%a %b %d %H:%M:%S UTC %Y", time.gmtime(epoch))))
        return epoch

    def table(self):
        """What packaging/cpus says of each CPU: the compiler of its
        program, how to run that program, the CPU models to run it as."""
        try:
            rows = cpus.read().rows
        except (OSError, cpus.TableError) as error:
            self.fault(os.path.join(TOP, "packaging", "cpus"), str(error))
            raise Stop
        self.triplet_of, self.rpm_triplet_of, self.qemu_of, self.models_of = {}, {}, {}, {}
        self.expected = []
        for row in rows:
            triplet = row["triplet"]
            self.triplet_of[row["debian"]] = triplet
            self.expected.append("segundos_%s_%s.deb" % (self.version, row["debian"]))
            if row["tarball"] != "-":
                self.triplet_of[row["tarball"]] = triplet
                self.expected.append("segundos-%s-linux-%s.tar.gz" % (self.version, row["tarball"]))
            if row["rpm"] != "-":
                self.rpm_triplet_of[row["rpm"]] = triplet
            self.qemu_of[triplet] = row["qemu"]
            if row["cpus"] != "-":
                self.models_of.setdefault(triplet, []).extend(row["cpus"].split(","))

    def linux_set(self):
        found = {os.path.basename(p) for p in self.assets("*.deb") + self.assets("segundos-*-linux-*.tar.gz")}
        for name in sorted(set(self.expected) - found):
            self.fault(os.path.join(self.dir, name), "missing: packaging/cpus has its CPU")
        for name in sorted(found - set(self.expected)):
            self.fault(os.path.join(self.dir, name), "not in packaging/cpus")

    # The entries of a tarball, against .ci/release/entries.py's rules, both by the
    # owners' names and by their numbers; each fault once.
    def tar_entries(self, tar_path, name):
        try:
            with tarfile.open(tar_path) as tar:
                members = tar.getmembers()
        except (OSError, tarfile.TarError, EOFError) as error:
            self.fault(name, "cannot be read as a tarball: %s" % error)
            raise Stop
        stamp = utc(self.epoch).encode()
        by_name, by_number = [], []
        for m in members:
            mode = (TAR_TYPES.get(m.type, "?") + stat.filemode(m.mode)[1:]).encode()
            when = utc(m.mtime).encode()
            path = os.fsencode(m.name)
            names = b"%s/%s" % (os.fsencode(m.uname) or b"%d" % m.uid, os.fsencode(m.gname) or b"%d" % m.gid)
            by_name.append((mode, names, when, path))
            by_number.append((mode, b"%d/%d" % (m.uid, m.gid), when, path))
        faults = []
        for fault in entries.archive_faults(os.fsencode(name), stamp, by_name) + \
                entries.archive_faults(os.fsencode(name), stamp, by_number):
            if fault not in faults:
                faults.append(fault)
        for fault in faults:
            self.fault(name, os.fsdecode(fault)[len(name) + 2:])
        if faults:
            raise Stop
        return members

    def extract(self, tar_path, name, into):
        """Unpacks a tarball whose entries are sound (folders and files
        alone) into the new folder into."""
        os.mkdir(into)
        self.output("tar", "-xf", tar_path, "-C", into, where=name, what="tar -x")

    def links(self, folder, top, asset, base):
        """Every [text](target) in the READMEs in folder names a file under
        top; a README is named by its path from base, in asset."""
        readmes = sorted(glob.glob(os.path.join(glob.escape(folder), "README*")))
        for readme in readmes:
            with open(readme, "rb") as f:
                text = f.read()
            for target in re.findall(rb"\]\(([^)\n]*)\)", text):
                target = os.fsdecode(target.strip(b" \t"))
                if "://" in target or target.startswith("#"):
                    continue
                path = os.path.realpath(os.path.join(folder, target))
                if not os.path.exists(path) or not (path + "/").startswith(os.path.realpath(top) + "/"):
                    self.fault(asset, "%s links to %s, which the package lacks" % (
                        os.path.relpath(readme, base), target))

    def notices(self, path, where):
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            self.fault(where, "no %s" % os.path.basename(path))

    def run_on_its_cpus(self, base, member, triplet, asset):
        """Runs the program base/member, of asset, built by the compiler
        for triplet, on every CPU model the table gives for that compiler,
        natively where it gives none; the programs of one compiler must be
        the same bytes."""
        program = os.path.join(base, member)
        if not os.path.isfile(program):
            self.fault(asset, "no %s" % member)
            return
        digest = sha256(program)
        first = self.program_of.setdefault(triplet, (digest, asset, member))
        if first[0] != digest:
            self.fault(asset, "%s is not the same program as %s of %s" % (
                member, first[2], os.path.basename(first[1])))
        qemu = self.qemu_of[triplet]
        if qemu == "-":
            if self.run(CHECK_PROGRAM, program)[0] != 0:
                self.fault(asset, "%s is wrong (above)" % member)
            else:
                print("%s: right on this machine" % self.shown(program))
            return
        good = True
        for model in self.models_of.get(triplet, []):
            if self.run(CHECK_PROGRAM, "qemu-%s-static" % qemu, "-cpu", model, program)[0] != 0:
                self.fault(asset, "%s is wrong as %s (above)" % (member, model))
                good = False
        if good:
            print("%s: right under qemu-%s-static as %s" % (self.shown(program), qemu,
                                                           " ".join(self.models_of.get(triplet, []))))

    def deb(self, deb):
        name = os.path.basename(deb)
        arch = name.rsplit("_", 1)[-1][:-len(".deb")]
        if self.run("lintian", "--allow-root", "--fail-on", "error,warning", deb)[0] != 0:
            self.fault(deb, "lintian finds an error or a warning (above)")
        for field, want in ("Architecture", arch), ("Multi-Arch", "foreign"):
            got = self.output("dpkg-deb", "-f", deb, field, where=deb, what="dpkg-deb -f").decode().strip()
            if got != want:
                self.fault(deb, "%s: %s, not %s" % (field, got or "none", want))
        data = os.path.join(self.work, name + ".data.tar")
        with open(data, "wb") as f:
            f.write(self.output("dpkg-deb", "--fsys-tarfile", deb, where=deb, what="dpkg-deb --fsys-tarfile"))
        self.tar_entries(data, name)
        root = os.path.join(self.work, name)
        self.extract(data, name, root)
        doc = os.path.join(root, "usr/share/doc/segundos")
        self.notices(os.path.join(doc, "THIRD-PARTY-NOTICES"), deb)
        self.links(doc, root, deb, root)
        if arch in self.triplet_of:
            self.run_on_its_cpus(root, "usr/bin/segundos", self.triplet_of[arch], deb)
        print("%s: lintian, %s, Multi-Arch: foreign, entries and links checked" % (name, arch))

    def linux_tarball(self, tarball):
        name = os.path.basename(tarball)[:-len(".tar.gz")]
        cpu = name.split("-linux-", 1)[1]
        self.tar_entries(tarball, os.path.basename(tarball))
        into = os.path.join(self.work, name + ".tar")
        self.extract(tarball, os.path.basename(tarball), into)
        folder = os.path.join(into, name)
        self.notices(os.path.join(folder, "THIRD-PARTY-NOTICES"), tarball)
        self.links(folder, folder, tarball, into)
        if cpu in self.triplet_of:
            self.run_on_its_cpus(into, name + "/bin/segundos", self.triplet_of[cpu], tarball)
        print("%s: entries and links checked" % name)

    def source_folder(self, tarball):
        members = self.tar_entries(tarball, self.source_name)
        tops = sorted({m.name.split("/", 1)[0] for m in members})
        if tops != [self.top]:
            self.fault(tarball, "not one top folder %s but: %s" % (self.top, " ".join(tops)))
        commit = [m for m in members if m.name == self.top + "/.source-commit"]
        if not commit or not commit[-1].isfile():
            self.fault(tarball, "no %s/.source-commit" % self.top)
            return
        with tarfile.open(tarball) as tar:
            text = tar.extractfile(commit[-1]).read()
        if not re.fullmatch(rb"[0-9a-f]{40}\n", text):
            self.fault(tarball, "%s/.source-commit is not one line holding a commit id: %r" % (self.top, text[:200]))
            return
        print("%s: entries checked, made from commit %s" % (self.source_name, text.decode().strip()))

    def rpms(self):
        self.output("rpm", "--initdb", where=os.path.join(self.work, "rpm-keys"), what="rpm --initdb")
        self.rpmlint_unsigned = []
        if self.signed and self.signer is None:
            print("no key known to have signed SHA256SUMS.asc (above): the .rpms are not checked")
            return
        if self.signed:
            self.signer_asc = os.path.join(self.work, "signer.asc")
            with open(self.signer_asc, "wb") as f:
                f.write(self.output("gpg", "--batch", "--armor", "--export", self.signer,
                                    where=self.signer, what="gpg --export"))
            self.output("rpmkeys", "--import", self.signer_asc, where=self.signer, what="rpmkeys --import")
            print("every .rpm must be signed by %s, who signed SHA256SUMS.asc" % self.signer)
        else:
            self.rpmlint_unsigned = ["-r", os.path.join(TOP, "packaging", "unsigned.rpmlintrc")]
        # A scratch root is made and changed as its root.
        self.as_root = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        arches = {}
        for rpm in self.assets("*.rpm"):
            try:
                arch = self.output("rpm", "-qp", "--qf", "%{ARCH}", rpm, where=rpm, what="rpm -qp").decode()
            except Stop:
                continue
            arches.setdefault(arch, []).append(rpm)
        for arch in sorted(set(self.rpm_triplet_of) - set(arches)):
            self.fault(self.dir, "no .rpm of %s, which packaging/cpus has" % arch)
        for arch, rpms in sorted(arches.items()):
            if arch not in self.rpm_triplet_of:
                self.fault(rpms[0], "of %s, which packaging/cpus has no .rpm of" % arch)
            elif len(rpms) > 1:
                self.fault(rpms[1], "a second .rpm of %s" % arch)
            else:
                self.each(self.rpm, rpms[0], arch)

    def rpm(self, rpm, arch):
        name = os.path.basename(rpm)
        header = self.output("rpm", "-qp", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}|%{LICENSE}|%{BUILDTIME}|"
                             "%{BUILDHOST}|%{PREFIXES}", rpm, where=rpm, what="rpm -qp").decode()
        if header.count("|") != 4:
            self.fault(rpm, "rpm -qp gives no header: %s" % header)
            raise Stop
        nvra, license, built, host, prefixes = header.split("|")
        if name != nvra + ".rpm" or not name.startswith("segundos-%s-" % self.version):
            self.fault(rpm, "not named segundos-%s-RELEASE.ARCH.rpm after its header (%s)" % (self.version, nvra))
        if self.run("rpmlint", "--strict", "-c", os.path.join(TOP, "packaging", "rpmlint.toml"),
                    *self.rpmlint_unsigned, rpm)[0] != 0:
            self.fault(rpm, "rpmlint finds what packaging/rpmlint.toml does not justify")
        if built != str(self.epoch):
            self.fault(rpm, "built at %s, not at the time of the sources" % built)
        if host in (socket.gethostname(), socket.getfqdn()):
            self.fault(rpm, "built on %s, this machine" % host)
        if prefixes != "(none)":
            self.fault(rpm, "relocatable, to %s" % prefixes)

        self.each(self.license_terms, rpm, license)

        # Entries "MODE OWNER MTIME FLAGS- PATH"; the flags d for %doc, l for
        # %license.
        listing = self.output("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} "
                              "%{FILEMTIMES} %{FILEFLAGS:fflags}- %{FILENAMES}\n]", rpm, where=rpm,
                              what="rpm -qp").splitlines()
        fields = [(entries.field(f, 0), entries.field(f, 1), entries.field(f, 2), entries.field(f, 4))
                  for f in map(bytes.split, listing)]
        for fault in entries.rpm_faults(name.encode(), b"%d" % self.epoch, fields):
            self.fault(rpm, os.fsdecode(fault)[len(name) + 2:])
        for mode, flags, path in RPM_FILES:
            if ("%s root/root %d %s %s" % (mode, self.epoch, flags, path)).encode() not in listing:
                self.fault(rpm, "no %s with mode %s and flags %s" % (path, mode, flags))

        # Signed by the key of SHA256SUMS.asc in a signed release, else not at all.
        # In the C locale, whose words are those looked for.
        status, checksig, _ = self.run("rpmkeys", "--checksig", "-v", rpm, out=False, err=False,
                                       env={"LC_ALL": "C"})
        checksig = checksig.decode(errors="replace")
        if status != 0:
            sys.stderr.write(checksig)
            self.fault(rpm, "rpmkeys --checksig fails")
        elif self.signer and not re.search(r"Signature, key ID %s: OK$" % self.signer[-8:], checksig, re.I | re.M):
            sys.stderr.write(checksig)
            self.fault(rpm, "not signed by %s" % self.signer)
        elif not self.signed and "Signature" in checksig:
            sys.stderr.write(checksig)
            self.fault(rpm, "signed, in a release with no SHA256SUMS.asc")
        self.install(rpm, arch)
        print("%s: rpmlint, %s, header, entries, signature, install, rpm -V and rpm -e checked" % (name, arch))

    def license_terms(self, rpm, license):
        """The License of rpm names the terms of everything linked in, as
        its THIRD-PARTY-NOTICES names them."""
        payload = self.output("rpm2cpio", rpm, where=rpm, what="rpm2cpio")
        notices = self.output("cpio", "-i", "--quiet", "--to-stdout", "./usr/share/doc/segundos/THIRD-PARTY-NOTICES",
                              stdin=payload, where=rpm, what="cpio -i")
        if not notices:
            self.fault(rpm, "no THIRD-PARTY-NOTICES")
        components = ["segundos"] + linked(notices.decode("utf-8", "replace"))
        if len(components) == 1 and notices:
            self.fault(rpm, "its THIRD-PARTY-NOTICES names no component")
        terms = " AND %s AND " % license
        for component in components:
            term = SPDX_OF.get(component)
            if term is None:
                self.fault(rpm, "no SPDX term known here for %s, which it carries" % component)
            elif " AND %s AND " % term not in terms:
                self.fault(rpm, "its License, %s, lacks %s (%s)" % (license, term, component))

    def install(self, rpm, arch):
        """Installed into a root of its own. No --nodeps: the package needs
        nothing but what rpm itself provides, so even an empty root takes
        it. Signed, the root knows the key and rpm installs it only with a
        good signature."""
        root = os.path.join(self.work, "root-" + arch)
        os.mkdir(root)

        def root_rpm(*args, what):
            return self.output(*self.as_root, "rpm", "--root", root, "--dbpath", "/var/lib/rpm", *args,
                               where=rpm, what=what)

        options = [] if arch == os.uname().machine else ["--ignorearch"]
        root_rpm("--initdb", what="rpm --initdb in a new root")
        if self.signer:
            root_rpm("--import", self.signer_asc, what="rpm --import in the new root")
            options += ["--define", "_pkgverify_level signature"]
        root_rpm("-i", *options, rpm, what="rpm -i")
        status, verified, _ = self.run(*self.as_root, "rpm", "--root", root, "--dbpath", "/var/lib/rpm", "-V",
                                       "segundos", out=False)
        if status != 0 or verified:
            self.fault(rpm, "rpm -V finds it changed (status %d): %s" % (status, verified.decode(errors="replace")))
        self.run_on_its_cpus(root, "usr/bin/segundos", self.rpm_triplet_of[arch], rpm)
        for page in MANUAL_PAGES:
            try:
                with gzip.open(os.path.join(root, "usr/share/man", page)) as f:
                    lines = f.read().splitlines()
            except (OSError, EOFError):
                lines = []
            if not any(line.startswith(b".TH SEGUNDOS 1 ") for line in lines):
                self.fault(rpm, "/usr/share/man/%s is not its manual page" % page)
        self.links(os.path.join(root, "usr/share/doc/segundos"), root, rpm, root)
        installed = root_rpm("-ql", "segundos", what="rpm -ql").decode().splitlines()
        root_rpm("-e", "segundos", what="rpm -e")
        if self.run(*self.as_root, "rpm", "--root", root, "--dbpath", "/var/lib/rpm", "-q", "segundos",
                    out=False)[0] == 0:
            self.fault(rpm, "still installed after rpm -e")
        for path in installed:
            if os.path.lexists(root + path):
                self.fault(rpm, "rpm -e left %s" % path)
        for folder, dirs, files in os.walk(root):
            if folder == os.path.join(root, "var/lib"):
                dirs[:] = [d for d in dirs if d != "rpm"]
            for entry in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                self.fault(rpm, "rpm -e left %s" % os.path.join(folder, entry)[len(root):])

    def windows_zip(self, zip_path):
        name = os.path.basename(zip_path)[:-len(".zip")]
        try:
            with zipfile.ZipFile(zip_path) as z:
                infos = z.infolist()
                local_extra = []
                with open(zip_path, "rb") as f:
                    for info in infos:
                        f.seek(info.header_offset)
                        header = f.read(30)
                        if header[:4] != b"PK\3\4":
                            raise zipfile.BadZipFile("%s: no local header" % info.filename)
                        local_extra.append(struct.unpack("<H", header[28:30])[0])
        except (OSError, zipfile.BadZipFile, struct.error) as error:
            self.fault(zip_path, "cannot be read as a zip: %s" % error)
            raise Stop
        # A zip keeps DOS times, with no zone, in steps of 2 s, an odd second
        # rounded up: they are UTC where they equal the sources' time in UTC.
        stamp = utc((self.epoch + 1) // 2 * 2).encode()
        listed = []
        for info, extra in zip(infos, local_extra):
            mode = info.external_attr >> 16
            if info.create_system == 3 and mode:
                mode_text = stat.filemode(mode).encode()
            else:
                mode_text = b"(attributes %#x of system %d)" % (info.external_attr, info.create_system)
            listed.append((mode_text, b"0/0", b"%04d-%02d-%02d %02d:%02d:%02d" % info.date_time,
                           os.fsencode(info.filename).rstrip(b"/")))
            if info.extra or extra:
                self.fault(zip_path, "%s: carries extra fields (times, uid/gid): %d bytes in the central header, "
                           "%d in the local one" % (info.filename, len(info.extra), extra))
        faults = entries.archive_faults(os.fsencode(name + ".zip"), stamp, listed)
        for fault in faults:
            self.fault(zip_path, os.fsdecode(fault)[len(name) + 6:])
        if faults or any(info.extra for info in infos) or any(local_extra):
            raise Stop
        into = os.path.join(self.work, "zip")
        try:
            with zipfile.ZipFile(zip_path) as z:
                z.extractall(into)
        except (OSError, zipfile.BadZipFile, NotImplementedError, RuntimeError) as error:
            self.fault(zip_path, "cannot be unpacked: %s" % error)
            raise Stop
        folder = os.path.join(into, name)
        texts = sorted(glob.glob(os.path.join(glob.escape(folder), "*.txt")))
        if not texts:
            self.fault(zip_path, "no %s/*.txt" % name)
        for text in texts:
            with open(text, "rb") as f:
                data = f.read()
            lines = data.splitlines(keepends=True)
            bad = [n for n, line in enumerate(lines, 1) if not line.endswith(b"\r\n")]
            if bad:
                self.fault(zip_path, "%s: line %d does not end in CR LF" % (os.path.relpath(text, into), bad[0]))
            elif not lines:
                self.fault(zip_path, "%s: empty" % os.path.relpath(text, into))
        self.notices(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"), zip_path)
        self.links(folder, folder, zip_path, into)
        exe = os.path.join(folder, "segundos.exe")
        member = name + "/segundos.exe"
        status, dump, _ = self.run("x86_64-w64-mingw32-objdump", "-p", exe, out=False)
        dlls = re.findall(r"^\s*DLL Name: (.*)$", dump.decode(errors="replace"), re.M)
        if status != 0 or not dlls:
            self.fault(zip_path, "%s: objdump -p names no DLL it needs (status %d)" % (member, status))
        other = [d for d in dlls if d.lower() not in ("kernel32.dll", "msvcrt.dll", "advapi32.dll")]
        if other:
            self.fault(zip_path, "%s needs %s" % (member, " ".join(other)))
        self.each(self.authenticode, exe, zip_path, member)
        self.wine = True
        status, said, complained = self.run(WINE, "wineboot", "--init", out=False, err=False)
        if status != 0:
            sys.stderr.buffer.write(said + complained)
            self.fault(zip_path, "wineboot --init fails (status %d), for %s" % (status, member))
            raise Stop
        if self.run(CHECK_PROGRAM, "--crlf", WINE, exe)[0] != 0:
            self.fault(zip_path, "%s is wrong (above)" % member)
        print("%s.zip: entries, texts and links checked, segundos.exe run" % name)

    def authenticode(self, path, asset, shown):
        """The Authenticode signature of path (shown, of asset): verified
        against the certificate given and dated the sources' time, or, with
        none given, none at all."""
        if not self.certificate:
            signature = os.path.join(self.work, "signature")
            self.run("osslsigncode", "extract-signature", "-in", path, "-out", signature, out=False, err=False)
            if os.path.lexists(signature):
                os.remove(signature)
                self.fault(asset, "%s carries an Authenticode signature: check it with --windows-certificate PEM"
                           % shown)
            else:
                print("%s: no Authenticode signature" % shown)
            return
        status, said, complained = self.run("osslsigncode", "verify", "-CAfile", self.certificate, "-in", path,
                                            out=False, err=False)
        said = (said + complained).decode(errors="replace")
        times = re.findall(r"^\s*Signing time: (.*)$", said, re.M)
        if status != 0 or "Signature verification: ok" not in said:
            sys.stdout.write(said)
            lines = [line.strip() for line in said.splitlines() if re.search(r"verification:|MISMATCH|No signature",
                                                                            line)]
            self.fault(asset, "%s: osslsigncode verify against %s fails (status %d): %s"
                       % (shown, self.certificate, status, "; ".join(lines) or "(above)"))
        elif len(times) != 1 or int(authenticode.openssl_time(times[0]).timestamp()) != self.epoch:
            self.fault(asset, "%s: signed at %s, not at the time of the sources" % (shown, " ".join(times)))
        else:
            print("%s: Authenticode signature verified against %s, signed %s" % (shown, self.certificate, times[0]))

    def end_wine(self):
        """Wine's session ends as the tests' does."""
        if self.wine:
            subprocess.run(["sh", os.path.join(TOP, "tests", "wine-session.sh"), "stop", WINE, WINESERVER],
                           env=self.env, stdin=subprocess.DEVNULL)


def linked(notices):
    """The components THIRD-PARTY-NOTICES names in its section "Linked
    into the program:", which ends at a blank line."""
    found, inside = [], False
    for line in notices.split("\n"):
        if not inside:
            inside = line == "Linked into the program:"
        elif line == "":
            inside = False
            continue
        if inside:
            match = re.fullmatch(r"  (.*) [0-9][^ ]* \(Debian .*\)", line)
            if match:
                found.append(match.group(1))
    return found


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def utc(seconds):
    """seconds as "YYYY-MM-DD HH:MM:SS" in UTC; a fraction shown."""
    text = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(seconds)))
    return text if seconds == int(seconds) else "%s+%ss" % (text, seconds - int(seconds))


def end_group(child):
    """Ends the process group child leads: TERM, KILL 5 s later; child,
    unreaped till then, keeps the group's id from being given to another."""
    def members():
        return [p for p in procs.processes() if p.pgrp == child.pid and p.state not in "ZX"]
    procs.end(members, grace=5, kill_for=10)
    child.wait()


def on_signal(number, frame):
    """INT, TERM or HUP: the clean-up runs (finally), deaf to another, and
    the check exits 128 + the signal's number."""
    for each in SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    sys.exit(128 + number)


def main(argv):
    certificate = None
    if argv[:1] == ["--windows-certificate"] and len(argv) > 1:
        certificate = os.path.realpath(argv[1])
        argv = argv[2:]
        if not os.path.isfile(certificate):
            raise Usage("packages.py: --windows-certificate %s: no such file" % certificate)
    if len(argv) != 1 or argv[0].startswith("-"):
        raise Usage("usage: .ci/release/packages.py [--windows-certificate PEM] DIR")
    if not os.path.isdir(argv[0]):
        raise Usage("packages.py: %s: no such folder" % argv[0])
    folder = os.path.realpath(argv[0])
    # Its lines and the tools' in the order they were written.
    sys.stdout.reconfigure(line_buffering=True)
    work = tempfile.mkdtemp()
    check = None
    try:
        check = Check(folder, work)
        check.certificate = certificate
        check.all()
    except Stop:
        pass
    finally:
        for number in SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        try:
            if check:
                check.end_wine()
        finally:
            subprocess.run(["rm", "-rf", work])
    if check.faults:
        print("packages.py: %d fault%s in %s:" % (len(check.faults), "" if len(check.faults) == 1 else "s", folder),
              file=sys.stderr)
        for fault in check.faults:
            print("  " + fault, file=sys.stderr)
        return 1
    print("packages.py: every asset of %s checked, no fault" % folder)
    return 0


if __name__ == "__main__":
    for number in SIGNALS:
        signal.signal(number, on_signal)
    try:
        sys.exit(main(sys.argv[1:]))
    except Usage as usage:
        print(usage, file=sys.stderr)
        sys.exit(2)

#!/usr/bin/python3
"""repository.py KEY RELEASE_DIR OLD_DIR: packaging/repository.sh proven on
this machine alone, with no system made and no network, in a work folder
(mktemp -d) removed at the end with every gpg-agent started in it.
RELEASE_DIR is a release folder signed by KEY, a secret key of GNUPGHOME;
OLD_DIR holds an older version's .debs (1.0.0's: it has no .rpm). First a
next version's x86_64 .rpm is made in a scratch clone of this commit
(`release` preset, signed by KEY), for the RPM upgrade. Then:
  refusals  the script stops, names the fault and leaves no OUT for a
            folder of two versions, no key, another key, an unsigned .rpm,
            a URL that is not http(s):// or file:///, an asset named other
            than its header, an OUT that exists; and for what is not the
            key's: a hand-made .deb alone in a folder, or with a SHA256SUMS
            of its own but no signature, a .deb that a signed SHA256SUMS
            does not list, a SHA256SUMS changed under its signature or
            signed by another key, and OLD_DIR's .deb with a byte changed
            (it is taken only with the SHA-256 that
            packaging/SHA256SUMS-1.0.0 lists, as the repositories below
            show); the folders of the other refusals, and the next
            version's, are signed by KEY as release.sh signs; the hand-made
            .deb's postinst and program are the files of handmade/, beside
            this script;
  swaps     a release's .deb replaced by the hand-made one in its folder, by
            a wrapper on PATH (swap.py, beside this script), while the
            script checks its copy (sha256sum) and once it has (dpkg-deb):
            the script goes on, and publishes the bytes of the release, not
            the planted ones;
  bytes     OLD_DIR's .deb is in the repository as it is; the same
            folders and key give the same files but for the
            signatures, and a pool file is the same in every OUT;
  apt       with a state folder of its own (-o Dir=): apt-get update
            verifies InRelease, apt-cache policy segundos:ARCH gives the
            release's version for each architecture of packaging/cpus, and
            apt-get download the release's bytes; apt-get refuses, with
            status 100, another key, an edited InRelease, no signature, a
            changed Packages (its by-hash copies too) and a changed .deb;
  dnf       (--installroot, its own -c and reposdir) and zypper (--root):
            the key imported with rpm --import, the release installed,
            rpm -V clean, the program run (.ci/lib/check-program.sh), then the
            upgrade to the next version; each refuses another key, an
            edited repomd.xml, no repomd.xml.asc, a changed primary.xml.gz,
            a changed .rpm and an unsigned .rpm, and installs nothing.
Needs no root: an ordinary user runs apt, dnf, zypper and rpm --root in a
user namespace of its own where it is root (its uid and gid mapped to 0, as
unshare --map-root-user maps them), as they refuse to install otherwise and
rpm -V checks that the files are root's; the roots and states are folders
of the work folder, its own. apt (apt-key), dnf (librepo) and zypper make
gpg homes of their own and remove them, but not the socket folders gpg made
for them in /run/user/UID/gnupg: they run in a mount namespace of their own
too, whose /run/user (where the machine has one) is a folder of the work
folder, gone with it. Every check is run; the failed ones are named at the
end, and fail it. INT, TERM and HUP end it, with its clean-up, exit 128 +
the signal's number; one that comes during the clean-up is acted on once
the clean-up is done.
"""
import ctypes
import datetime
import filecmp
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
# The other scripts of the checks this one runs or imports.
PROCS = os.path.join(TOP, ".ci/lib/procs.py")
GNUPG_END = os.path.join(TOP, ".ci/release/gnupg-end.py")
DEB_VERSIONS = os.path.join(TOP, ".ci/release/deb-versions.py")
CHECK_PROGRAM = os.path.join(TOP, ".ci/lib/check-program.sh")
# What the hand-made .deb holds, and the wrapper that swaps a .deb.
HANDMADE = os.path.join(HERE, "handmade")
SWAP = os.path.join(HERE, "swap.py")

sys.path.insert(0, os.path.dirname(PROCS))
import procs  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWUSER = 0x20000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
DEVNULL = subprocess.DEVNULL
SIGNATURES = ("apt/dists/stable/InRelease", "apt/dists/stable/Release.gpg", "rpm/repodata/repomd.xml.asc")


class Stop(Exception):
    """A step every later one needs failed: the message says which."""


def run(command, **kwargs):
    """command, which must succeed; its standard output, as text, where
    capture is asked for."""
    if kwargs.pop("capture", False):
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, **kwargs)
        if done.returncode != 0:
            raise Stop("%s: exit status %d" % (" ".join(command), done.returncode))
        return done.stdout
    status = procs.status_of(command, **kwargs)
    if status != 0:
        raise Stop("%s: exit status %d" % (" ".join(command), status))
    return None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tail(path, lines):
    try:
        with open(path, "rb") as f:
            sys.stdout.buffer.write(b"".join(f.readlines()[-lines:]))
        sys.stdout.flush()
    except OSError:
        pass


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def last_line(path):
    lines = read(path).splitlines()
    return lines[-1] if lines else ""


def flip_byte(path):
    """One bit changed in the middle of the file path, in place."""
    at = os.path.getsize(path) >> 1
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        if not byte:
            raise Stop("%s has no byte %d" % (path, at))
        f.seek(at)
        f.write(bytes([byte[0] ^ 1]))


def enter_namespaces(run_user):
    """For preexec_fn: in the child, for an ordinary user, a user namespace
    of its own where its uid and gid are 0 (as unshare --map-root-user);
    where run_user is given, a mount namespace of its own too, no mount
    event shared with the machine's, /run/user there (where the machine has
    one) the folder run_user."""
    uid, gid = os.geteuid(), os.getegid()

    def enter():
        flags = (CLONE_NEWUSER if uid != 0 else 0) | (CLONE_NEWNS if run_user else 0)
        if flags and LIBC.unshare(flags):
            raise OSError(ctypes.get_errno(), "unshare")
        if uid != 0:
            write("/proc/self/setgroups", "deny")
            write("/proc/self/uid_map", "0 %d 1\n" % uid)
            write("/proc/self/gid_map", "0 %d 1\n" % gid)
        if run_user:
            if LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None):
                raise OSError(ctypes.get_errno(), "mount --make-rprivate /")
            if os.path.isdir("/run/user") and LIBC.mount(run_user.encode(), b"/run/user", None, MS_BIND, None):
                raise OSError(ctypes.get_errno(), "mount --bind %s /run/user" % run_user)

    return enter


class Check:
    def __init__(self, key, new, old, work):
        self.key, self.new, self.old, self.work = key, new, old, work
        self.failed = []
        self.arches = run([os.path.join(TOP, "packaging/cpus.sh"), "debian"], capture=True).split()
        self.run_user = os.path.join(work, "run-user")
        os.mkdir(self.run_user, 0o700)
        os.mkdir(os.path.join(self.run_user, str(os.geteuid())), 0o700)
        if os.geteuid() != 0:
            os.mkdir(os.path.join(self.run_user, "0"), 0o700)
        self.admin = enter_namespaces(None)
        self.own_run_user = enter_namespaces(self.run_user)
        self.old_version, self.version = run([DEB_VERSIONS, old, new], capture=True).split()

    def ok(self, what):
        print("### ok: " + what, flush=True)

    def bad(self, what):
        print("### FAILED: " + what, flush=True)
        self.failed.append(what)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def repo(self, *args, **kwargs):
        """packaging/repository.sh --sign KEY ARGS; its exit status."""
        return procs.status_of([os.path.join(TOP, "packaging/repository.sh"), "--sign", self.key, *args], **kwargs)

    def signed(self, folder):
        """folder's SHA256SUMS of every file in it, signed by the key, as
        packaging/release.sh --sign makes them."""
        names = sorted(name for name in os.listdir(folder) if not name.startswith("."))
        write(os.path.join(folder, "SHA256SUMS"),
              "".join("%s  %s\n" % (sha256(os.path.join(folder, name)), name) for name in names))
        run(["gpg", "--batch", "--yes", "--local-user", self.key, "--armor", "--detach-sign", "--output",
             "SHA256SUMS.asc", "SHA256SUMS"], cwd=folder)

    def stop_agents(self):
        """The agents that gpg, dnf and zypper started for a home in the work
        folder, ended (.ci/release/gnupg-end.py)."""
        homes = set()
        for process in procs.processes():
            if process.state in "ZX":
                continue
            try:
                with open("/proc/%d/cmdline" % process.pid, "rb") as f:
                    args = [arg.decode(errors="surrogateescape") for arg in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            if not args or not args[0].endswith("gpg-agent"):
                continue
            for i in range(1, len(args) - 1):
                if args[i] == "--homedir" and args[i + 1].startswith(self.work + "/"):
                    homes.add(args[i + 1])
        if homes:
            subprocess.run([GNUPG_END, *sorted(homes)])

    def cleanup(self):
        """The agents, then every gpg home made in the work folder with its
        socket folder, then the work folder."""
        self.stop_agents()
        homes = set()
        for root, _, files in os.walk(self.work):
            if {"pubring.kbx", "pubring.gpg", "trustdb.gpg"} & set(files):
                homes.add(root)
        if homes:
            subprocess.run([GNUPG_END, *sorted(homes)])

    def next_version(self):
        """The next version's x86_64 .rpm, made from this commit in a scratch
        clone, signed by the key, in work/next with its signed SHA256SUMS."""
        start = time.monotonic()
        src = self.path("next-src")
        run(["git", "clone", "-q", TOP, src])
        major, minor, patch = self.version.split(".")
        self.next = "%s.%s.%d" % (major, minor, int(patch) + 1)
        lists = os.path.join(src, "CMakeLists.txt")
        text = read(lists)
        this = re.search(r"^project\(segundos VERSION ([^ )]*)", text, re.M)
        if not this or this.group(1) != self.version:
            raise Stop("this commit is %s, %s is %s" % (this and this.group(1), self.new, self.version))
        write(lists, re.sub(r"^project\(segundos VERSION %s " % re.escape(self.version),
                            "project(segundos VERSION %s " % self.next, text, count=1, flags=re.M))
        changelog = os.path.join(src, "CHANGELOG.md")
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        write(changelog, re.sub(r"^## \[Unreleased\]$",
                                lambda m: "%s\n\n## [%s] - %s\n\n### Changed\n\n- Made only to prove an upgrade."
                                % (m.group(0), self.next, today), read(changelog), flags=re.M))
        run(["git", "-c", "user.name=CI", "-c", "user.email=ci@segundos.invalid", "commit", "-q", "-am",
             "%s, to prove an upgrade" % self.next], cwd=src)
        log_path = self.path("next.log")
        with open(log_path, "wb") as log:
            for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"],
                         ["cpack", "--preset", "release"]):
                # In a process group of its own, ended however this ends.
                if procs.run_group(step, cwd=src, stdin=DEVNULL, stdout=log, stderr=subprocess.STDOUT):
                    tail(log_path, 30)
                    raise Stop("the next version, %s: %s failed" % (self.next, " ".join(step)))
        folder = self.path("next")
        os.mkdir(folder)
        rpm = "segundos-%s-1.x86_64.rpm" % self.next
        shutil.copy(os.path.join(src, "build-release", rpm), folder)
        run(["rpmsign", "--addsign", "--define", "_gpg_name " + self.key, "--define",
             "__gpg " + shutil.which("gpg"), os.path.join(folder, rpm)], stdin=DEVNULL, stdout=DEVNULL)
        self.signed(folder)
        print("### the next version, %s: %.0f s" % (self.next, time.monotonic() - start), flush=True)

    def other_key(self):
        """Another key, for the refusals: its home, its fingerprint, and
        work/other.gpg, its public key."""
        self.other = self.path("other-gnupg")
        os.mkdir(self.other, 0o700)
        env = dict(os.environ, GNUPGHOME=self.other)
        run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
             "not segundos <other@segundos.invalid>", "ed25519", "sign", "never"], env=env, stderr=DEVNULL)
        listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env, capture=True)
        self.other_key = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        with open(self.path("other.gpg"), "wb") as f:
            run(["gpg", "--batch", "--export", self.other_key], env=env, stdout=f)

    def handmade(self, version, out):
        """A package segundos VERSION for amd64 with a postinst of its own
        (handmade/postinst), not made by the release, written to out."""
        tree = tempfile.mkdtemp(dir=os.environ["TMPDIR"])
        try:
            os.makedirs(os.path.join(tree, "DEBIAN"))
            os.makedirs(os.path.join(tree, "usr/bin"))
            write(os.path.join(tree, "DEBIAN/control"),
                  "Package: segundos\nVersion: %s\nArchitecture: amd64\n"
                  "Maintainer: nobody <nobody@segundos.invalid>\nDescription: not the release\n" % version)
            for name, to in ("postinst", "DEBIAN/postinst"), ("segundos", "usr/bin/segundos"):
                shutil.copyfile(os.path.join(HANDMADE, name), os.path.join(tree, to))
                os.chmod(os.path.join(tree, to), 0o755)
            run(["dpkg-deb", "--root-owner-group", "--build", tree, out], stdout=DEVNULL)
        finally:
            shutil.rmtree(tree)

    def refusals(self):
        print("### refusals of packaging/repository.sh", flush=True)
        start = time.monotonic()
        version, old_version, new, old = self.version, self.old_version, self.new, self.old
        bad = self.path("bad")
        for name in ("", "two", "renamed", "unsigned", "exists", "lone", "own-sums", "changed-old"):
            os.mkdir(os.path.join(bad, name))
        deb = "segundos_%s_amd64.deb" % version
        old_deb = "segundos_%s_amd64.deb" % old_version
        rpm = "segundos-%s-1.x86_64.rpm" % version
        shutil.copy(os.path.join(new, deb), os.path.join(bad, "two"))
        shutil.copy(os.path.join(old, old_deb), os.path.join(bad, "two"))
        shutil.copy(os.path.join(new, deb), os.path.join(bad, "renamed", "segundos_%s_arm64.deb" % version))
        shutil.copy(os.path.join(new, rpm), os.path.join(bad, "unsigned"))
        run(["rpmsign", "--delsign", os.path.join(bad, "unsigned", rpm)], stdout=DEVNULL)
        for folder in "two", "renamed", "unsigned":
            self.signed(os.path.join(bad, folder))
        handmade = self.path("handmade.deb")
        self.handmade(version, handmade)
        # A hand-made .deb alone, and with a SHA256SUMS of its own.
        shutil.copy(handmade, os.path.join(bad, "lone", deb))
        shutil.copy(handmade, os.path.join(bad, "own-sums", deb))
        write(os.path.join(bad, "own-sums", "SHA256SUMS"), "%s  %s\n" % (sha256(handmade), deb))
        # The release with a .deb its SHA256SUMS does not list, named as its
        # header.
        shutil.copytree(new, os.path.join(bad, "unlisted"), symlinks=True)
        self.handmade(version + "-1", os.path.join(bad, "unlisted", "segundos_%s-1_amd64.deb" % version))
        # The release's amd64 .deb replaced by the hand-made one and listed in
        # its SHA256SUMS, under the release's signature and under another
        # key's.
        shutil.copytree(new, os.path.join(bad, "bad-signature"), symlinks=True)
        shutil.copy(handmade, os.path.join(bad, "bad-signature", deb))
        sums = os.path.join(bad, "bad-signature", "SHA256SUMS")
        write(sums, re.sub(r"^[0-9a-f]*  %s$" % re.escape(deb), "%s  %s" % (sha256(handmade), deb),
                           read(sums), flags=re.M))
        if filecmp.cmp(os.path.join(new, "SHA256SUMS"), sums, shallow=False):
            self.bad("the SHA256SUMS for the bad signature was not changed")
        shutil.copytree(os.path.join(bad, "bad-signature"), os.path.join(bad, "other-signer"), symlinks=True)
        run(["gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output",
             os.path.join(bad, "other-signer", "SHA256SUMS.asc"), os.path.join(bad, "other-signer", "SHA256SUMS")],
            env=dict(os.environ, GNUPGHOME=self.other))
        # OLD_DIR's .deb with one bit changed.
        shutil.copy(os.path.join(old, old_deb), os.path.join(bad, "changed-old"))
        flip_byte(os.path.join(bad, "changed-old", old_deb))
        home, key = os.environ["GNUPGHOME"], self.key
        unsigned = ", so nothing in it is signed by the key %s, and %s is not a file of a version released" \
            " before signing" % (key, deb)
        # name, what the message says, GNUPGHOME, key, URL, release folder
        refusals = (
            ("two versions", "holds assets of two versions", home, key, "file:///srv", bad + "/two"),
            ("no key", "has no secret key", home, "0123456789ABCDEF0123456789ABCDEF01234567", "file:///srv", new),
            ("another key", "is not a signature by the key", self.other, self.other_key, "file:///srv", new),
            ("unsigned .rpm", "is not signed by the key", home, key, "file:///srv", bad + "/unsigned"),
            ("ftp URL", "is not an http://, https:// or file:/// address", home, key,
             "ftp://example.org/segundos", new),
            ("relative file URL", "is not an http://, https:// or file:/// address", home, key, "file:srv", new),
            ("renamed asset", "but its header makes it " + deb, home, key, "file:///srv", bad + "/renamed"),
            ("OUT exists", "exists: give a new folder", home, key, "file:///srv", new),
            ("lone hand-made .deb", "lone has no SHA256SUMS and SHA256SUMS.asc" + unsigned, home, key,
             "file:///srv", bad + "/lone"),
            ("SHA256SUMS not signed", "own-sums has no SHA256SUMS.asc" + unsigned, home, key, "file:///srv",
             bad + "/own-sums"),
            ("unlisted .deb", "unlisted/segundos_%s-1_amd64.deb is not in %s/unlisted/SHA256SUMS" % (version, bad),
             home, key, "file:///srv", bad + "/unlisted"),
            ("bad signature", "bad-signature/SHA256SUMS.asc is not a signature by the key " + key, home, key,
             "file:///srv", bad + "/bad-signature"),
            ("signed by another key", "other-signer/SHA256SUMS.asc is not a signature by the key " + key, home, key,
             "file:///srv", bad + "/other-signer"),
            ("changed %s .deb" % old_version, "changed-old/%s is not the file of %s that packaging/SHA256SUMS-%s lists"
             % (old_deb, old_version, old_version), home, key, "file:///srv", bad + "/changed-old"),
        )
        err = os.path.join(bad, "err")
        for name, message, home, key_given, url, folder in refusals:
            out = os.path.join(bad, "out-" + re.sub(r"[^A-Za-z0-9.]", "-", name))
            if name == "OUT exists":
                out = os.path.join(bad, "exists")
            with open(err, "wb") as f:
                status = procs.status_of([os.path.join(TOP, "packaging/repository.sh"), "--sign", key_given, "--url", url,
                                    out, folder], env=dict(os.environ, GNUPGHOME=home), stdout=DEVNULL, stderr=f)
            said = read(err)
            print("  %s: exit %d: %s" % (name, status, last_line(err)), flush=True)
            left = glob.glob(os.path.join(glob.escape(bad), ".repository.*"))
            made = name != "OUT exists" and os.path.lexists(out)
            if status != 1 or message not in said:
                self.bad('repository.sh given %s: exit %d, and no "%s"%s'
                         % (name, status, message, ", and it made " + out if made else ""))
            elif made or left:
                self.bad("repository.sh given %s left %s %s" % (name, out, " ".join(left)))
        if not os.path.isdir(os.path.join(bad, "exists")) or os.listdir(os.path.join(bad, "exists")):
            self.bad("repository.sh changed the OUT that existed")
        self.ok("refusals: %.0f s" % (time.monotonic() - start))

    def swaps(self):
        """For each tool, a wrapper on PATH (swap.py) that, the first time it
        runs, puts the hand-made .deb in the place of the release's amd64
        .deb in the folder given to the script, then runs the tool."""
        print("### a .deb swapped in its folder while packaging/repository.sh runs", flush=True)
        start = time.monotonic()
        target = "segundos_%s_amd64.deb" % self.version
        for tool in "sha256sum", "dpkg-deb":
            swap = self.path("swap", tool)
            os.makedirs(os.path.join(swap, "bin"))
            os.mkdir(os.path.join(swap, "planted"))
            shutil.copytree(self.new, os.path.join(swap, "release"), symlinks=True)
            shutil.copy(self.path("handmade.deb"), os.path.join(swap, "planted", target))
            os.symlink(SWAP, os.path.join(swap, "bin", tool))
            err = os.path.join(swap, "err")
            with open(err, "wb") as f:
                status = self.repo("--url", "file:///srv", os.path.join(swap, "out"), os.path.join(swap, "release"),
                                   env=dict(os.environ, PATH=os.path.join(swap, "bin") + ":" + os.environ["PATH"]),
                                   stdout=DEVNULL, stderr=f)
            print("  swapped at %s: exit %d: %s" % (tool, status, last_line(err)), flush=True)
            published = os.path.join(swap, "out/apt/pool/main/s/segundos", target)
            if not os.path.exists(os.path.join(swap, "swapped")) or not filecmp.cmp(
                    os.path.join(swap, "release", target), self.path("handmade.deb"), shallow=False):
                self.bad("swapped at %s: the wrapper did not swap %s" % (tool, target))
            elif status != 0:
                self.bad("swapped at %s: exit %d, not 0: what it checked was read from the release folder, not"
                         " from a copy made before" % (tool, status))
            elif not os.path.isfile(published) or not filecmp.cmp(published, os.path.join(self.new, target),
                                                                  shallow=False):
                self.bad("swapped at %s: the repository holds the planted %s, not the one checked" % (tool, target))
            else:
                self.ok("swapped at %s: the repository holds the release's %s, checked, not the planted one"
                        % (tool, target))
        self.ok("swaps: %.0f s" % (time.monotonic() - start))

    def repositories(self):
        print("### the repositories", flush=True)
        self.srv = self.path("srv")
        self.url = "file://" + self.srv
        start = time.monotonic()
        for out, folders in ("a", [self.old, self.new]), ("a2", [self.old, self.new]), \
                ("b", [self.old, self.new, self.path("next")]):
            if self.repo("--url", self.url, self.path(out), *folders):
                raise Stop("packaging/repository.sh --url %s %s %s failed" % (self.url, self.path(out),
                                                                                 " ".join(folders)))
        print("### made three: %.0f s" % (time.monotonic() - start), flush=True)
        old_deb = "segundos_%s_amd64.deb" % self.old_version
        if filecmp.cmp(self.path("a/apt/pool/main/s/segundos", old_deb), os.path.join(self.old, old_deb),
                       shallow=False):
            self.ok("OLD_DIR's lone .deb, as packaging/SHA256SUMS-%s lists it, is in the repository"
                    % self.old_version)
        else:
            self.bad("OLD_DIR's %s is not in the repository as it is" % old_deb)
        differ = differences(self.path("a"), self.path("a2"))
        if differ:
            print("\n".join(differ[:20]), flush=True)
            self.bad("the same folders and key gave other bytes")
        else:
            self.ok("made again, the same bytes but for the signatures")
        for root, _, files in os.walk(self.path("a")):
            relative = os.path.relpath(root, self.path("a"))
            if not (relative + "/").startswith(("apt/pool/", "rpm/")):
                continue
            for name in files:
                if name.endswith((".deb", ".rpm")):
                    file = os.path.join(relative, name)
                    if not os.path.isfile(self.path("b", file)) or not filecmp.cmp(
                            self.path("a", file), self.path("b", file), shallow=False):
                        self.bad("%s differs from one repository to the next" % file)
        self.ok("the pool files of the first repository are those of the second")
        os.rename(self.path("a"), self.srv)

    # apt

    def apt_state(self, state, repository, keyring):
        """apt, with a state of its own in state; the sources are those of the
        repository at repository, the keyring keyring."""
        for folder in ("etc/apt/sources.list.d", "etc/apt/keyrings", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                       "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                       "var/lib/dpkg", "dl"):
            os.makedirs(os.path.join(state, folder), exist_ok=True)
        write(os.path.join(state, "var/lib/dpkg/status"), "")
        shutil.copy(keyring, os.path.join(state, "etc/apt/keyrings/segundos.gpg"))
        sources = read(os.path.join(repository, "apt/segundos.sources"))
        sources = re.sub(r"^URIs: .*", "URIs: file://%s/apt" % repository, sources, flags=re.M)
        sources = re.sub(r"^Signed-By: .*", "Signed-By: %s/etc/apt/keyrings/segundos.gpg" % state, sources,
                         flags=re.M)
        write(os.path.join(state, "etc/apt/sources.list.d/segundos.sources"), sources)

    def apt_in(self, state, tool, *args, **kwargs):
        arches = [word for arch in self.arches for word in ("-o", "APT::Architectures::=" + arch)]
        return procs.status_of([tool, "-o", "Dir=%s/" % state, "-o", "Dir::State::status=%s/var/lib/dpkg/status" % state,
                          "-o", "APT::Architecture=amd64", *arches, "-o", "APT::Sandbox::User=root",
                          "-o", "Debug::NoLocking=1", "-o", "Acquire::Languages=none", *args],
                         preexec_fn=self.own_run_user, **kwargs)

    def apt_text(self, state, *args):
        """What apt-cache ARGS prints, with the state state."""
        out = self.path("apt.out")
        with open(out, "wb") as f:
            self.apt_in(state, "apt-cache", *args, stdout=f)
        return read(out)

    def apt(self):
        print("### apt", flush=True)
        start = time.monotonic()
        version, srv = self.version, self.srv
        state = self.path("apt/good")
        self.apt_state(state, srv, os.path.join(srv, "apt/segundos.gpg"))
        log = self.path("apt.log")
        with open(log, "wb") as f:
            status = self.apt_in(state, "apt-get", "update", stdout=f, stderr=subprocess.STDOUT)
        if status == 0 and glob.glob(os.path.join(glob.escape(state), "var/lib/apt/lists/*_InRelease")) and \
                not re.search(r"^[WE]:", read(log), re.M):
            self.ok("apt-get update verified InRelease")
        else:
            print(read(log), flush=True)
            self.bad("apt-get update of the repository")
        version_line = re.compile(r"^ +(\*\*\* )?[0-9]+\.[0-9]+\.[0-9]+ ", re.M)
        for arch in self.arches:
            policy = self.apt_text(state, "policy", "segundos:" + arch)
            if "  Candidate: %s" % version in policy.splitlines():
                print("  segundos:%s: candidate %s; in the version table: %s" % (
                    arch, version, " ".join(line.split()[-2] for line in policy.splitlines()
                                            if version_line.match(line))), flush=True)
            else:
                print(policy, flush=True)
                self.bad("apt-cache policy segundos:%s has no candidate %s" % (arch, version))
            deb = "segundos_%s_%s.deb" % (version, arch)
            got = os.path.join(state, "dl", deb)
            if self.apt_in(state, "apt-get", "download", "-q", "segundos:%s=%s" % (arch, version),
                           cwd=os.path.join(state, "dl"), stdout=DEVNULL, stderr=DEVNULL) != 0 or \
                    not os.path.isfile(got) or not filecmp.cmp(got, os.path.join(self.new, deb), shallow=False):
                self.bad("apt-get download segundos:%s=%s did not give the release's bytes" % (arch, version))
        policy = self.apt_text(state, "policy", "segundos:amd64")
        if not re.search(r"^ +%s " % re.escape(self.old_version), policy, re.M):
            self.bad("apt-cache policy segundos:amd64 lists no " + self.old_version)
        self.ok("apt-get download gave the release's .deb of each architecture")

        keyring = os.path.join(srv, "apt/segundos.gpg")
        self.tampered("another key")
        self.apt_refuses("another key", self.path("other.gpg"), "update")
        copy = self.tampered("edited InRelease")
        in_release = os.path.join(copy, "apt/dists/stable/InRelease")
        write(in_release, re.sub(r"^Label: segundos$", "Label: segundoz", read(in_release), flags=re.M))
        self.apt_refuses("edited InRelease", keyring, "update")
        copy = self.tampered("no signature")
        os.unlink(os.path.join(copy, "apt/dists/stable/InRelease"))
        os.unlink(os.path.join(copy, "apt/dists/stable/Release.gpg"))
        self.apt_refuses("no signature", keyring, "update")
        copy = self.tampered("changed Packages")
        index = os.path.join(copy, "apt/dists/stable/main/binary-amd64")
        names = "Packages", "Packages.gz", "Packages.xz"
        hashes = {name: sha256(os.path.join(index, name)) for name in names}
        packages = os.path.join(index, "Packages")
        write(packages, re.sub(r"^Version: %s$" % re.escape(version), "Version: %s.1" % version, read(packages),
                               flags=re.M))
        with open(os.path.join(index, "Packages.gz"), "wb") as f:
            run(["gzip", "-9", "-n", "-c", packages], stdout=f)
        with open(os.path.join(index, "Packages.xz"), "wb") as f:
            run(["xz", "-9", "-T1", "-c", packages], stdout=f)
        for name in names:
            shutil.copy(os.path.join(index, name), os.path.join(index, "by-hash/SHA256", hashes[name]))
        self.apt_refuses("changed Packages", keyring, "update")
        copy = self.tampered("changed .deb")
        flip_byte(os.path.join(copy, "apt/pool/main/s/segundos/segundos_%s_amd64.deb" % version))
        self.apt_refuses("changed .deb", keyring, "download")
        self.ok("apt: %.0f s" % (time.monotonic() - start))

    def tampered(self, name):
        """A copy of the repository, to be changed, for the refusal name."""
        copy = self.path("t", name.replace(" ", "-"))
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(self.path("t"), exist_ok=True)
        shutil.copytree(self.srv, copy, symlinks=True)
        return copy

    def apt_refuses(self, name, keyring, step):
        """apt-get update, or download, on the copy for name, with keyring
        keyring, must exit 100."""
        state = self.path("apt", name.replace(" ", "-"))
        self.apt_state(state, self.path("t", name.replace(" ", "-")), keyring)
        log = self.path("apt.log")
        if step == "download":
            if self.apt_in(state, "apt-get", "update", "-q", stdout=DEVNULL, stderr=DEVNULL):
                self.bad("apt-get update before the download of " + name)
            with open(log, "wb") as f:
                status = self.apt_in(state, "apt-get", "download", "-q", "segundos:amd64=" + self.version,
                                     cwd=os.path.join(state, "dl"), stdout=f, stderr=subprocess.STDOUT)
        else:
            with open(log, "wb") as f:
                status = self.apt_in(state, "apt-get", "update", "-q", stdout=f, stderr=subprocess.STDOUT)
        said = [line for line in read(log).splitlines() if re.match(r"^(E|W):", line)][:2]
        print("  %s: exit %d: %s" % (name, status, " ".join(said)), flush=True)
        if status != 100:
            print(read(log), flush=True)
            self.bad("apt given %s: exit %d, not 100" % (name, status))

    # dnf and zypper, each run in a root of its own, under work/roots/NAME,
    # with the key imported as an administrator would.

    def rpm_root(self, name, key):
        root = self.path("roots", name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "etc/yum.repos.d"))
        os.makedirs(os.path.join(root, "log"))
        run(["rpm", "--root", root, "--import", key], preexec_fn=self.admin)
        return root

    def repo_file(self, root, repository):
        """root's segundos.repo, that of the repository at repository."""
        write(os.path.join(root, "etc/yum.repos.d/segundos.repo"),
              read(os.path.join(repository, "rpm/segundos.repo")).replace(self.url, "file://" + repository))

    def dnf_in(self, root, *args, **kwargs):
        write(os.path.join(root, "dnf.conf"),
              "[main]\nreposdir=%s/etc/yum.repos.d\ncachedir=/var/cache/dnf\nlogdir=%s/log\n"
              "skip_if_unavailable=False\ninstall_weak_deps=False\n" % (root, root))
        return procs.status_of(["dnf", "-c", os.path.join(root, "dnf.conf"), "--installroot", root, "--releasever", "12",
                          "-y", *args], preexec_fn=self.own_run_user, **kwargs)

    def zypper_in(self, root, *args, **kwargs):
        return procs.status_of(["zypper", "--root", root, "--non-interactive", *args], preexec_fn=self.own_run_user,
                         **kwargs)

    def installed(self, root):
        """The version of segundos in root, or ""."""
        done = subprocess.run(["rpm", "--root", root, "-q", "--qf", "%{VERSION}", "segundos"],
                              stdout=subprocess.PIPE, stderr=DEVNULL, text=True, preexec_fn=self.admin)
        return done.stdout if done.returncode == 0 else ""

    def tool_steps(self, tool, root, steps):
        """Each of steps (the arguments of dnf or zypper) in turn, while they
        succeed, what they say in work/TOOL.log; the status of the last one
        run."""
        status = 0
        with open(self.path(tool + ".log"), "wb") as log:
            for args in steps:
                run_in = self.dnf_in if tool == "dnf" else self.zypper_in
                status = run_in(root, *args, stdout=log, stderr=subprocess.STDOUT)
                if status:
                    break
        self.stop_agents()
        return status

    def rpm_install(self, tool, root):
        """segundos installed into root with dnf or zypper from the repository
        its segundos.repo names."""
        if tool == "dnf":
            return self.tool_steps(tool, root, [["install", "segundos"]])
        return self.tool_steps(tool, root, [["addrepo", os.path.join(root, "etc/yum.repos.d/segundos.repo")],
                                            ["install", "segundos"]])

    def rpm_verified(self, root):
        return procs.status_of(["rpm", "--root", root, "-V", "segundos"], preexec_fn=self.admin) == 0

    def rpm_good(self, tool):
        root = self.rpm_root(tool + "-good", os.path.join(self.srv, "rpm/repodata/repomd.xml.key"))
        self.repo_file(root, self.srv)
        status = self.rpm_install(tool, root)
        if status == 0 and self.installed(root) == self.version and self.rpm_verified(root) and \
                procs.status_of([CHECK_PROGRAM, os.path.join(root, "usr/bin/segundos")], stdout=DEVNULL) == 0:
            self.ok("%s installed %s, rpm -V clean, the program gives the bytes of %s"
                    % (tool, self.version, os.path.join(TOP, "tests/output-123456")))
        else:
            tail(self.path(tool + ".log"), 20)
            self.bad("%s install from the repository: exit %d, installed '%s'" % (tool, status, self.installed(root)))
        return root

    def rpm_upgrade(self, tool, root):
        if tool == "dnf":
            status = self.tool_steps(tool, root, [["--refresh", "upgrade"]])
        else:
            status = self.tool_steps(tool, root, [["refresh"], ["update"]])
        if status == 0 and self.installed(root) == self.next and self.rpm_verified(root):
            self.ok("%s upgraded %s to %s, rpm -V clean" % (tool, self.version, self.next))
        else:
            tail(self.path(tool + ".log"), 20)
            self.bad("%s upgrade to %s: exit %d, installed '%s'" % (tool, self.next, status, self.installed(root)))

    def rpm_refuses(self, tool, name):
        root = self.rpm_root("%s-%s" % (tool, name.replace(" ", "-")),
                             os.path.join(self.srv, "rpm/repodata/repomd.xml.key"))
        self.repo_file(root, self.path("t", name.replace(" ", "-")))
        status = self.rpm_install(tool, root)
        said = [line for line in read(self.path(tool + ".log")).splitlines()
                if re.search(r"error|fail|not ok|signature|mismatch|abort", line, re.I)][:2]
        print("  %s, %s: exit %d: %s" % (tool, name, status, " ".join(said)), flush=True)
        if status == 0 or self.installed(root):
            tail(self.path(tool + ".log"), 20)
            self.bad("%s given %s: exit %d, installed '%s'" % (tool, name, status, self.installed(root)))

    def rpm(self):
        print("### RPM", flush=True)
        start = time.monotonic()
        repodata = "rpm/repodata"
        copy = self.tampered("another key")
        run(["gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output",
             os.path.join(copy, repodata, "repomd.xml.asc"), os.path.join(copy, repodata, "repomd.xml")],
            env=dict(os.environ, GNUPGHOME=self.other))
        copy = self.tampered("edited repomd.xml")
        repomd = os.path.join(copy, repodata, "repomd.xml")
        write(repomd, re.sub(r"<revision>([0-9]*)</revision>", r"<revision>1\1</revision>", read(repomd), count=1))
        copy = self.tampered("no repomd.xml.asc")
        os.unlink(os.path.join(copy, repodata, "repomd.xml.asc"))
        copy = self.tampered("changed primary.xml.gz")
        primary = sorted(glob.glob(os.path.join(glob.escape(os.path.join(copy, repodata)), "*-primary.xml.gz")))[0]
        with gzip.open(primary, "rb") as f:
            lines = f.read().split(b"\n")
        with open(primary, "wb") as f:
            f.write(gzip.compress(b"\n".join(line.replace(b"<summary>", b"<summary>changed ", 1) for line in lines),
                                  compresslevel=9, mtime=0))
        copy = self.tampered("changed .rpm")
        flip_byte(os.path.join(copy, "rpm/segundos-%s-1.x86_64.rpm" % self.version))
        # Metadata made again and signed by the key, for a package with no
        # signature.
        copy = os.path.join(self.tampered("unsigned .rpm"), "rpm")
        run(["rpmsign", "--delsign", "segundos-%s-1.x86_64.rpm" % self.version], cwd=copy, stdout=DEVNULL)
        shutil.rmtree(os.path.join(copy, "repodata"))
        run(["createrepo_c", "--quiet", "--no-database", "."], cwd=copy, stdout=DEVNULL)
        run(["gpg", "--batch", "--yes", "--local-user", self.key, "--armor", "--detach-sign", "--output",
             "repodata/repomd.xml.asc", "repodata/repomd.xml"], cwd=copy)
        shutil.copy(os.path.join(self.srv, repodata, "repomd.xml.key"), os.path.join(copy, "repodata"))
        for tool in "dnf", "zypper":
            tool_start = time.monotonic()
            root = self.rpm_good(tool)
            # The next version's repository served in the place of the first.
            os.rename(self.srv, self.path("a"))
            os.rename(self.path("b"), self.srv)
            try:
                self.rpm_upgrade(tool, root)
            finally:
                os.rename(self.srv, self.path("b"))
                os.rename(self.path("a"), self.srv)
            for name in ("another key", "edited repomd.xml", "no repomd.xml.asc", "changed primary.xml.gz",
                         "changed .rpm", "unsigned .rpm"):
                self.rpm_refuses(tool, name)
            self.ok("%s: %.0f s" % (tool, time.monotonic() - tool_start))
        self.ok("RPM: %.0f s" % (time.monotonic() - start))


def differences(a, b):
    """The files of the trees a and b that differ, or that one of them
    lacks, the signatures left out."""
    found = []

    def files(top):
        listed = set()
        for root, folders, names in os.walk(top):
            for name in names + [f for f in folders if os.path.islink(os.path.join(root, f))]:
                listed.add(os.path.relpath(os.path.join(root, name), top))
        return listed

    in_a, in_b = files(a), files(b)
    for name in sorted(in_a | in_b):
        if name in SIGNATURES:
            continue
        if name not in in_a or name not in in_b:
            found.append("only in %s: %s" % (a if name in in_a else b, name))
        elif not filecmp.cmp(os.path.join(a, name), os.path.join(b, name), shallow=False):
            found.append("differ: %s/%s %s/%s" % (a, name, b, name))
    return found


def main(argv):
    if len(argv) != 4:
        print("usage: .ci/release/repository.py KEY RELEASE_DIR OLD_DIR", file=sys.stderr)
        return 2
    started = time.monotonic()
    os.umask(0o022)
    key, new, old = argv[1], os.path.realpath(argv[2]), os.path.realpath(argv[3])
    os.chdir(TOP)
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    check = None
    stopped = False
    try:
        os.environ["TMPDIR"] = os.path.join(work, "tmp")
        os.mkdir(os.environ["TMPDIR"])
        check = Check(key, new, old, work)
        check.next_version()
        check.other_key()
        check.refusals()
        check.swaps()
        check.repositories()
        check.apt()
        check.rpm()
    except Stop as stop:
        print("repository.py: %s" % stop, file=sys.stderr)
        stopped = True
    finally:
        caught = procs.hold_signals()
        if check:
            check.cleanup()
        shutil.rmtree(work)
    if caught:
        return 128 + caught[0]
    if stopped:
        return 1
    if check.failed:
        print("repository.py: %d failed:" % len(check.failed), file=sys.stderr)
        for what in check.failed:
            print("  " + what, file=sys.stderr)
        return 1
    print("repository.py: every check passed, in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

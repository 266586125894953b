#!/usr/bin/python3
"""fresh.py: the packages and the docs' own commands on fresh Debian systems.

  .ci/fresh/fresh.py --list
  .ci/fresh/fresh.py [--bases DIR] [--packages DIR] [--old DIR --key KEY]
               [--work DIR] [--timeout SECONDS] ROW...
  .ci/fresh/fresh.py [--bases DIR] --plant FAULT confined
  .ci/fresh/fresh.py --base DIR [--work DIR] [--timeout SECONDS] [SUITE...]
  .ci/fresh/fresh.py --remove-bases DIR

Each ROW is a row of the table .ci/fresh/systems (--list prints their names,
one a line, each with what it needs: upgrade, packages or nothing): a minimal amd64 Debian system (mmdebstrap, minbase) of the
row's suite, made for that row alone, where the row's steps run one by one
(the table says what each step proves; the shell steps inside the system are
.ci/fresh/*.sh, and .ci/fresh/chroot-escape.py). Each row can run alone; the
rows given run side by side, and each one's log is printed when they have
all ended, then the time of each row and of each of its steps. The exit
status is 0 where every row passed, 1 where one failed (the first fault of
each failed row on standard error), 128 + the signal where INT, TERM or HUP
ended it, 2 for a wrong command line.

--packages DIR is a release folder (packaging/release.sh): the version is
read from the name of its one segundos_*_amd64.deb. A row whose steps are
all packages needs it; in another row a package step without it is left
out, and the log says so. A package of another CPU goes into the amd64
system with dpkg --add-architecture; its program runs as
qemu-QEMU-static -cpu MODEL PROGRAM, once for each CPU model of
packaging/cpus (qemu-user-static's program, copied from this machine into
the system's /usr/local/bin), or by the kernel itself where the table names
no qemu (i386). binfmt_misc is neither read nor changed. Every program run
must print exactly the bytes of tests/output-123456, write nothing to
standard error and exit 0 (.ci/lib/check-program.sh).

An upgrade row needs --packages, --old DIR (an older version's amd64 .deb,
as .ci/release/old-deb.py makes it) and --key KEY, a secret key of GNUPGHOME that
signed DIR: packaging/repository.sh makes, here, with that key, the signed
apt repository of the old version alone and the one of both
(.ci/release/deb-versions.py: the release must be the newer), served in the system
at file:///srv/segundos, the first, then the second in its place.

--plant FAULT weakens the row confined alone, to show that it fails then:
chroot (a plain chroot into the system, this machine's root still mounted
in its namespace: the escape reaches it), no-pid-namespace (this machine's
/proc in the system) and, as root, no-user-namespace (the steps run as
this machine's root: core_pattern opens for writing; it is never written).

No root is needed, and nothing of this machine is changed. An ordinary user
needs a subordinate range of 65536 ids or more in /etc/subuid and
/etc/subgid (uidmap's newuidmap and newgidmap map it); root takes the first
65536 ids, from SUB_UID_MIN of /etc/login.defs up by 65536, that no line of
those two files holds, and maps them itself (newuidmap would refuse it
them): .ci/lib/userns.py, which this imports. Each row runs in a user namespace of its own where that range is
ids 0 to 65535 (an ordinary user's own ids are 65536 there, so that its
work folder can be reached): root of the system, and each of its users, is
an id of that range, never this machine's 0, and no account is looked for.
mmdebstrap --mode=unshare runs there, in mount and PID namespaces of its
own, /run/user a folder of the row's own (apt's gpg leaves its sockets
there); its customize hook (tar-in) puts in what the steps need.

A run of many rows can make each suite's system once: --base DIR makes,
for each SUITE (each suite of the table where none is given), side by
side, its minbase system as mmdebstrap's own tarball DIR/SUITE.tar, by
mmdebstrap in a user namespace as a row's system is made (no package
added, no hook, the apt lists kept), and the rows given --bases DIR start
from it: each row's system is DIR/SUITE.tar unpacked by tar in the row's
own user namespace, as its root (numeric ids, so each file's owner is the
same id of the range as in mmdebstrap's own output; /dev's devices left
out, as the steps bring their own), then the packages mmdebstrap's
--include would add, by the system's apt-get from its own lists with
mmdebstrap's options, then the tar-in. So each row still starts from a
pristine minbase system of its suite, made in this run, that no other row
has touched. DIR must be a folder of this user's that neither group nor
others may write (--base makes it where it is not there, 0700), and each
tarball a file of this user's that neither may write; DIR/SUITE.tar is
never replaced (it is written as SUITE.tar.part, renamed once mmdebstrap
has passed) and is read through a descriptor opened here, not following a
link, so the user namespace need not reach it. --remove-bases DIR removes
each suite's tarball (and a .part a killed run left), then DIR, and fails
where DIR then holds anything else.

Each step
then runs in the system with mount, PID, UTS and IPC namespaces of its
own: a /proc of its own, a /dev of the few devices it needs (null, zero,
full, random, urandom, tty, bound from this machine), a pty file system of
its own, the host name the row's name, the system's folder made its root
with pivot_root and this machine's root unmounted from it. There is no
/sys. The network is this machine's (no network namespace): apt fetches
from the machine's Debian mirror, which is read from its apt sources
(.ci/fresh/mirror.py, or MIRROR), with its DNS resolver.

Everything a run makes is in a folder mktemp -d makes in $TMPDIR (/tmp
where unset), or below the folder --work names: the systems, their logs,
what goes into them and the repositories (with --base, mmdebstrap's
temporary folders, the tarballs going to DIR alone). Each row has its time limit
(--timeout, 3600 s by default): then its command gets TERM, and KILL 10 s
later. INT, TERM and HUP end every row the same way. At every end the
processes are ended (each command runs in a PID namespace, ended with it),
then the work folder is removed, the systems from the user namespace.
Where this process is KILLed, the kernel KILLs what it started
(PR_SET_PDEATHSIG), but its folder stays in $TMPDIR.

Needs amd64, Debian's python3, mmdebstrap, unshare (util-linux 2.38 or
later), uidmap for an ordinary user, qemu-user-static, and the mirror.
"""

import argparse
import ctypes
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "lib"))
from userns import Ids, NoRange, in_user_namespace

TOP = pathlib.Path(__file__).resolve().parents[2]
SYSTEMS = TOP / ".ci" / "fresh" / "systems"
EXPECTED = TOP / "tests" / "output-123456"
PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
GRACE = 10
PYTHON = "/usr/bin/python3"

MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_RDONLY = 2, 4, 8, 1
MS_REMOUNT, MS_BIND, MS_REC = 32, 4096, 16384
MNT_DETACH = 2
SYS_PIVOT_ROOT = 155  # x86_64
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")


class Fault(Exception):
    """A check failed; the message says what."""


class Usage(Exception):
    """A wrong command line or table."""


# ---------------------------------------------------------------- the table


def cpus():
    """packaging/cpus, by Debian architecture: its tarball, qemu and models."""
    out = subprocess.run([str(TOP / "packaging" / "cpus.sh"), "debian", "triplet", "tarball", "qemu", "cpus"],
                         check=True, capture_output=True, text=True).stdout
    table, of_triplet = {}, {}
    for line in out.splitlines():
        arch, triplet, tarball, qemu, models = line.split()
        if tarball != "-":
            of_triplet[triplet] = tarball
        table[arch] = {
            "tarball": of_triplet[triplet],
            "qemu": "" if qemu == "-" else qemu,
            "models": [] if models == "-" else models.split(","),
        }
    return table


STEP_KINDS = {
    "deb": 0, "tarball": 0, "no-python": 0, "static-missing": 0, "confined": 0,
    "build": 2, "tests": 2, "strict-tests": 2, "upgrade": 2,
}
SERVED = "file:///srv/segundos"
# The address an upgrade row's section names in place of the project's, in
# its README's language: https://SERVER/segundos in README.md,
# https://SERVIDOR/segundos in README.pt-BR.md; any server in capitals, as no
# real host is written so. It must be the only address of the section.
PLACEHOLDER = re.compile(r"https://[A-Z]+/segundos(?![^/\s])")
ADDRESS = re.compile(r"[a-z][a-z0-9+.-]*://[^\s\"')]*")


def parse_step(text):
    """A step of the table: (kind, args), a docs step's args (FILE, TITLE)."""
    kind, _, rest = text.strip().partition(" ")
    if kind not in STEP_KINDS:
        raise Usage(f"{SYSTEMS}: no step {kind!r}")
    if STEP_KINDS[kind] == 0:
        if rest:
            raise Usage(f"{SYSTEMS}: the step {kind} takes nothing: {text!r}")
        return (kind, ())
    file, _, title = rest.strip().partition(" ")
    if not title:
        raise Usage(f"{SYSTEMS}: the step {kind} needs FILE TITLE: {text!r}")
    return (kind, (file, title.strip()))


def needs(row):
    """What a row's steps need: upgrade (--packages, --old, --key), packages
    (--packages) or nothing."""
    kinds = {kind for kind, _ in row["steps"]}
    if "upgrade" in kinds:
        return "upgrade"
    return "packages" if kinds & {"deb", "tarball"} else "nothing"


def rows():
    """The rows of .ci/fresh/systems, those of a * expanded, in order."""
    table = cpus()
    read = []
    lines = [line for line in SYSTEMS.read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    for line in lines[1:]:
        name, suite, cpu, steps = line.split(None, 3)
        read.append((name, suite, cpu, [parse_step(step) for step in steps.split(";")]))
    named = {cpu for _, _, cpu, _ in read if cpu != "*"}
    for cpu in named:
        if cpu not in table:
            raise Usage(f"{SYSTEMS}: {cpu} is no CPU of packaging/cpus")
    result = {}
    for name, suite, cpu, steps in read:
        for arch in ([a for a in table if a not in named] if cpu == "*" else [cpu]):
            row = {"name": name.replace("*", arch), "suite": suite, "cpu": arch,
                   "steps": steps, **table[arch]}
            if row["name"] in result:
                raise Usage(f"{SYSTEMS}: two rows named {row['name']}")
            result[row["name"]] = row
    return result


# ------------------------------------------------------ the user namespace
# The ranges of ids and their user namespaces: .ci/lib/userns.py.


# ------------------------------------------------------------- the system


def check_libc(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def enter(root, hostname, plant, argv):
    """fresh.py --enter: process 1 of new mount, PID, UTS and IPC namespaces,
    root of the user namespace; makes the system at root its own root with
    its /proc, /dev and ptys, then becomes a shell there that runs argv (NAME=VALUE...
    COMMAND ARG...) with that environment alone, as a root login would. That
    shell stays process 1: the kernel lets no signal with its default action
    reach process 1, and a program that ends itself by a signal (as qemu does
    for an illegal instruction) would wait for ever."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]

    def mount(source, target, fstype, flags, data=None):
        check_libc(libc.mount(source.encode() if source else None, str(target).encode(),
                              fstype.encode() if fstype else None, flags,
                              data.encode() if data else None), f"mount {source} {target}")

    root = pathlib.Path(root)
    mount(str(root), root, None, MS_BIND | MS_REC)
    if plant == "no-pid-namespace":
        # The planted fault: this machine's /proc.
        mount("/proc", root / "proc", None, MS_BIND | MS_REC)
    else:
        mount("proc", root / "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    dev = root / "dev"
    mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m")
    for name in DEVICES:
        (dev / name).touch()
        mount(f"/dev/{name}", dev / name, None, MS_BIND)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("ptmx", "pts/ptmx")):
        (dev / name).symlink_to(target)
    (dev / "pts").mkdir()
    mount("devpts", dev / "pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
    (dev / "shm").mkdir()
    mount("tmpfs", dev / "shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    name = hostname.encode()
    check_libc(libc.sethostname(name, len(name)), "sethostname")
    os.chdir(root)
    if plant == "chroot":
        # The planted fault: a plain chroot, this machine's root still
        # mounted in the namespace.
        os.chroot(".")
    else:
        check_libc(libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "pivot_root")
        check_libc(libc.umount2(b".", MNT_DETACH), "umount the old root")
    os.chdir("/")
    os.execv("/bin/sh", ["sh", "-c", '/usr/bin/env -i "$@"; exit "$?"', "sh",
                         f"PATH={PATH}", "HOME=/root", "TERM=xterm", "DEBIAN_FRONTEND=noninteractive", *argv])


# ---------------------------------------------------------------- running


class Stopped(Exception):
    """INT, TERM or HUP came."""


class Runner:
    """What every row shares: the processes running, to end them."""

    def __init__(self, ids, plant):
        self.ids = ids
        self.plant = plant
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False
        # This script, where the user namespace's root can read it (the
        # work folder's copy): the tree may be in a folder of root's alone.
        self.script = pathlib.Path(__file__).resolve()
        self.bases = None

    def popen(self, argv, userns=True, last=False, **kwargs):
        """Starts argv in a process group of its own; in the row's user
        namespace where userns, as its root. Once the rows are being ended,
        only the last command (the removal) starts."""
        with self.lock:
            if self.stopping and not last:
                raise Fault(f"stopped before {argv[0]}")
        if not userns:
            process = subprocess.Popen(argv, start_new_session=True, **kwargs)
            with self.lock:
                self.running.add(process)
            return process
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        try:
            process = subprocess.Popen(
                [PYTHON, str(pathlib.Path(__file__).resolve()), "--in-user-namespace",
                 str(ready_w), str(go_r), "--", *argv],
                start_new_session=True, pass_fds=(ready_w, go_r), **kwargs)
            with self.lock:
                self.running.add(process)
            os.close(ready_w)
            ready_w = -1
            os.close(go_r)
            go_r = -1
            if os.read(ready_r, 1) != b"u":
                raise Fault(f"no user namespace for {argv[0]}")
            self.ids.map(process.pid)
            os.write(go_w, b"g")
        finally:
            for fd in (ready_r, ready_w, go_r, go_w):
                if fd >= 0:
                    os.close(fd)
        return process

    def end(self, process):
        """TERM to its group, KILL GRACE s later; waits for it."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
            try:
                process.wait(GRACE)
                break
            except subprocess.TimeoutExpired:
                pass
        with self.lock:
            self.running.discard(process)

    def end_all(self):
        with self.lock:
            self.stopping = True
            processes = list(self.running)
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in processes:
            self.end(process)


class Bases:
    """The folder of a run's bases (--base, --bases, --remove-bases): one
    tarball a suite, SUITE.tar, mmdebstrap's own output. The folder and each
    tarball must be this user's and writable by neither group nor others:
    nothing another account could have put there is unpacked. Each is
    opened here, through the folder's descriptor, never following a link,
    and read from that descriptor: the user namespace need not reach it."""

    def __init__(self, path, make=False):
        self.path = pathlib.Path(path).absolute()
        if make:
            try:
                self.path.mkdir(mode=0o700)
            except FileExistsError:
                pass
        try:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as error:
            raise Usage(f"fresh.py: the bases folder {self.path}: {error.strerror}")
        refused = self.refused(os.fstat(self.fd), self.path, stat_is=stat.S_ISDIR, kind="a folder")
        if refused:
            os.close(self.fd)
            raise Usage(f"fresh.py: {refused}")

    @staticmethod
    def refused(st, path, stat_is, kind):
        """Why the file of st is refused, or None."""
        if not stat_is(st.st_mode):
            return f"{path} is not {kind}"
        if st.st_uid != os.geteuid():
            return f"{path} is not this user's (its owner is {st.st_uid})"
        if st.st_mode & 0o022:
            return f"{path} is writable by group or others ({st.st_mode & 0o7777:o})"
        return None

    def name(self, suite):
        return self.path / f"{suite}.tar"

    def open(self, suite):
        """The base of suite, for reading: a file descriptor."""
        try:
            fd = os.open(f"{suite}.tar", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError as error:
            raise Fault(f"no base {self.name(suite)}: {error.strerror} (fresh.py --base {self.path} {suite})")
        refused = self.refused(os.fstat(fd), self.name(suite), stat_is=stat.S_ISREG, kind="a file")
        if refused:
            os.close(fd)
            raise Fault(f"the base {refused}")
        return fd

    def create(self, suite):
        """SUITE.tar.part, new, for writing: a file descriptor."""
        if os.path.lexists(self.name(suite)):
            raise Fault(f"{self.name(suite)} is there already")
        try:
            return os.open(f"{suite}.tar.part", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                           0o644, dir_fd=self.fd)
        except OSError as error:
            raise Fault(f"{self.path / (suite + '.tar.part')}: {error.strerror}")

    def done(self, suite):
        """SUITE.tar.part becomes SUITE.tar, which no other run's may be."""
        if os.path.lexists(self.name(suite)):
            raise Fault(f"{self.name(suite)} is there already")
        os.rename(f"{suite}.tar.part", f"{suite}.tar", src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def remove(self, suites):
        """Removes each suite's tarball (and a .part a killed run left), then
        the folder; False, naming it, where what is left is not a base."""
        for suite in suites:
            for name in (f"{suite}.tar", f"{suite}.tar.part"):
                try:
                    os.unlink(name, dir_fd=self.fd)
                    print(f"fresh.py: removed {self.path / name}")
                except FileNotFoundError:
                    pass
        left = os.listdir(self.fd)
        os.close(self.fd)
        if left:
            print(f"fresh.py: {self.path} not removed: it holds {' '.join(sorted(left))}", file=sys.stderr)
            return False
        self.path.rmdir()
        return True


def served(mirror, suite):
    """False where the mirror says it has no dists/SUITE/Release (HTTP 404 or
    410, or no such file); True where it has one, or could not be asked
    (mmdebstrap's own errors tell then)."""
    try:
        with urllib.request.urlopen(f"{mirror.rstrip('/')}/dists/{suite}/Release", timeout=60):
            return True
    except urllib.error.HTTPError as error:
        return error.code not in (404, 410)
    except urllib.error.URLError as error:
        return not isinstance(error.reason, FileNotFoundError)
    except (OSError, ValueError):
        return True


def mirror():
    if os.environ.get("MIRROR"):
        return os.environ["MIRROR"]
    # docs.py and mirror.py, beside this file, are imported where they are
    # used: the copy of this file that runs in a row's user namespace (main())
    # has neither beside it, and never uses them.
    from mirror import mirror as apt_mirror
    found = apt_mirror()
    if not found:
        raise Usage("fresh.py: no Debian mirror in the apt sources")
    return found


class Row:
    """One row: its system, its log, its time limit."""

    def __init__(self, runner, row, work, packages, version, deadline, upgrade=None):
        self.runner = runner
        self.row = row
        self.name = row["name"]
        self.dir = work / self.name
        self.root = self.dir / "root"
        self.log = open(work / f"{self.name}.log", "w", encoding="utf-8", errors="replace")
        self.packages = packages
        self.version = version
        self.deadline = deadline
        self.upgrade = upgrade
        # {section number: the placeholder fresh.py replaced in it}
        self.placeholders = {}
        self.fault = None
        self.times = []
        self.total = 0
        self.done = threading.Event()

    def mkdir(self, path, mode=0o755):
        """A folder of the row's, its root's: owned by root's range where
        this is root, so that the user namespace reaches it."""
        path.mkdir(mode=mode)
        if self.runner.ids.root:
            os.chown(path, self.runner.ids.uid, self.runner.ids.gid)

    def say(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def run(self, argv, userns=True, capture=False, what=None, stdin=None, stdout=None):
        """Runs argv, its output in the log (or returned), within the row's
        time left; fails where it fails. stdin, stdout: a file descriptor
        in place of nothing and of the log (its standard error then goes
        to the log alone)."""
        what = what or " ".join(argv)
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Fault(f"{self.name}: out of time before {what}")
        if self.runner.stopping:
            raise Fault(f"{self.name}: stopped before {what}")
        process = self.runner.popen(argv, userns=userns,
                                    stdin=subprocess.DEVNULL if stdin is None else stdin,
                                    stdout=subprocess.PIPE if stdout is None else stdout,
                                    stderr=subprocess.STDOUT if stdout is None else subprocess.PIPE)
        logged = process.stdout if stdout is None else process.stderr
        output = []

        def pump():
            for line in iter(logged.readline, b""):
                text = line.decode("utf-8", "replace")
                output.append(text)
                self.log.write(text)
                self.log.flush()

        reader = threading.Thread(target=pump, daemon=True)
        reader.start()
        try:
            process.wait(left)
        except subprocess.TimeoutExpired:
            self.say(f"### out of time ({left:.0f} s left): TERM, then KILL {GRACE} s later")
            self.runner.end(process)
            reader.join(GRACE)
            raise Fault(f"{self.name}: {what}: out of time")
        reader.join()
        logged.close()
        with self.runner.lock:
            self.runner.running.discard(process)
        if process.returncode != 0:
            raise Fault(f"{self.name}: {what}: exit status {process.returncode}")
        return "".join(output) if capture else None

    def unshared(self, argv):
        """argv in mount and PID namespaces of its own, /proc its own."""
        return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                "--mount-proc", "--", *argv]

    def inside(self, *argv, what=None, capture=False):
        """argv (NAME=VALUE... COMMAND ARG...) in the system, as root there."""
        plant = self.runner.plant
        namespaces = ["--mount", "--propagation", "private", "--uts", "--ipc"]
        if plant != "no-pid-namespace":
            namespaces += ["--pid", "--fork", "--kill-child"]
        command = ["unshare", *namespaces, "--", PYTHON, str(self.runner.script),
                   "--enter", str(self.root), self.name, plant or "-", "--", *argv]
        return self.run(command, userns=plant != "no-user-namespace", capture=capture,
                        what=what or " ".join(argv))

    def timed(self, what, function, *args):
        start = time.monotonic()
        self.say(f"### {what}")
        function(*args)
        took = time.monotonic() - start
        self.times.append((what, took))
        self.say(f"### {what}: {took:.0f} s")

    # ------------------------------------------------------------ making

    def package(self, kind):
        if kind == "deb":
            return f"segundos_{self.version}_{self.row['cpu']}.deb"
        return f"segundos-{self.version}-linux-{self.row['tarball']}.tar.gz"

    def steps(self):
        """The steps this run takes: package steps without --packages left out."""
        taken = []
        for kind, args in self.row["steps"]:
            if kind in ("deb", "tarball") and not self.packages:
                self.say(f"### {kind}: left out, no --packages")
                continue
            taken.append((kind, args))
        return taken

    def what_goes_in(self, steps):
        """The tarball of what goes into the system (owned by its root): the
        steps, the program's bytes, the input, the docs sections, the
        packages, the source tree, the emulator."""
        tar_path = self.dir / "in.tar"
        sources = []

        def add(path, name, mode=None):
            sources.append((pathlib.Path(path), name, mode))

        for script in sorted((TOP / ".ci" / "fresh").glob("*.sh")):
            add(script, f"fresh/{script.name}")
        add(TOP / ".ci" / "lib" / "check-program.sh", "fresh/check-program.sh")
        add(TOP / ".ci" / "fresh" / "chroot-escape.py", "fresh/chroot-escape.py")
        add(EXPECTED, "tests/output-123456")
        add("/etc/resolv.conf", "fresh/resolv.conf", 0o644)
        sections = 0
        source = False
        trees = []
        for kind, args in steps:
            if kind in ("build", "tests", "strict-tests", "upgrade"):
                file, title = args
                import docs
                commands, headings = docs.section(TOP / file, title)
                if headings != 1:
                    raise Fault(f"{self.name}: {file} has no one section titled \"{title}\"")
                if not commands.strip():
                    raise Fault(f"{self.name}: {file} has no commands under \"{title}\"")
                sections += 1
                text = self.dir / f"section-{sections}.sh"
                if kind == "upgrade":
                    placeholders = {found.group(0) for found in PLACEHOLDER.finditer(commands)}
                    others = sorted({found.group(0) for found in ADDRESS.finditer(commands)
                                     if not PLACEHOLDER.match(found.group(0))})
                    if len(placeholders) != 1 or others:
                        raise Fault(f"{self.name}: {file} \"{title}\" names {len(placeholders)} addresses"
                                    " https://SERVER/segundos (any server in capitals), not one alone"
                                    + (f"; it names {', '.join(others)} too" if others else ""))
                    placeholder = placeholders.pop()
                    self.placeholders[sections] = placeholder
                    commands = commands.replace(placeholder, SERVED)
                    for name, tree in self.repositories().items():
                        trees.append((tree, name))
                else:
                    source = True
                text.write_text(commands)
                add(text, f"sections/{sections}.sh", 0o644)
            if kind in ("deb", "tarball"):
                name = self.package(kind)
                if not (self.packages / name).is_file():
                    raise Fault(f"{self.name}: no package {name} in {self.packages}")
                add(self.packages / name, f"packages/{name}", 0o644)
                if self.row["qemu"]:
                    emulator = shutil.which(f"qemu-{self.row['qemu']}-static")
                    if not emulator:
                        raise Fault(f"{self.name}: no qemu-{self.row['qemu']}-static (qemu-user-static)")
                    add(emulator, f"usr/local/bin/qemu-{self.row['qemu']}-static", 0o755)
        with tarfile.open(tar_path, "w") as tar:
            dirs = set()
            for path, name, mode in sources:
                parts = name.split("/")[:-1]
                for depth in range(1, len(parts) + 1):
                    folder = "/".join(parts[:depth])
                    if folder not in dirs and folder not in ("usr", "usr/local", "usr/local/bin"):
                        dirs.add(folder)
                        info = tarfile.TarInfo(folder)
                        info.type, info.mode = tarfile.DIRTYPE, 0o755
                        tar.addfile(info)
                with open(path, "rb") as data:
                    info = tar.gettarinfo(arcname=name, fileobj=data)
                    info.uid = info.gid = 0
                    info.uname = info.gname = "root"
                    if mode is not None:
                        info.mode = mode
                    tar.addfile(info, data)

            def add_entry(path, arcname):
                """path as arcname, root's."""
                info = tar.gettarinfo(str(path), arcname)
                info.uid = info.gid = 0
                info.uname = info.gname = "root"
                if info.isreg():
                    with open(path, "rb") as data:
                        tar.addfile(info, data)
                else:
                    tar.addfile(info)

            for tree, name in trees:
                for path in sorted([tree, *tree.rglob("*")]):
                    add_entry(path, f"{name}/{path.relative_to(tree)}".rstrip("/."))
            if source:
                files = subprocess.run(["git", "-C", str(TOP), "ls-files", "-z", "--cached", "--others",
                                        "--exclude-standard"], check=True, capture_output=True).stdout
                info = tarfile.TarInfo("src")
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
                for file in sorted(set(files.decode().split("\0")) - {""}):
                    path = TOP / file
                    if not path.exists() and not path.is_symlink():
                        continue
                    add_entry(path, f"src/{file}")
        os.chmod(tar_path, 0o644)
        return tar_path

    def repositories(self):
        """The apt repositories an upgrade row serves, by packaging/repository.sh,
        signed by --key: the old version's alone, then both."""
        made = self.dir.parent / f"{self.name}.repositories"
        made.mkdir(mode=0o700)
        key, old = self.upgrade["key"], self.upgrade["old"]
        start = time.monotonic()
        for name, folders in (("old", [old]), ("new", [old, self.packages])):
            self.run([str(TOP / "packaging" / "repository.sh"), "--sign", key, "--url", SERVED,
                      str(made / name), *map(str, folders)], userns=False, what=f"repository.sh ({name})")
        self.times.append(("the repositories", time.monotonic() - start))
        return {"srv/segundos": made / "old", "srv/segundos-new": made / "new"}

    def mmdebstrap(self, target, options, output=None):
        """mmdebstrap of the row's suite, minbase, in the user namespace, into
        target (- for its tarball on output, a file descriptor), with
        options; twice more from nothing where a download failed."""
        run_user = self.dir / "run-user"
        self.mkdir(run_user, 0o700)
        # mmdebstrap's apt leaves the socket folder of its gpg in
        # /run/user/UID: a folder of this row's own there.
        argv = ["sh", "-c", '[ ! -d /run/user ] || mount --bind "$1" /run/user; shift; exec "$@"', "sh",
                str(run_user), "env", f"TMPDIR={self.dir / 'tmp'}", f"HOME={self.dir}",
                "mmdebstrap", "--mode=unshare", "--variant=minbase", "--aptopt=Acquire::Retries \"3\"",
                "--skip=cleanup/apt/lists", *options, self.row["suite"], target, self.mirror]
        self.mkdir(self.dir / "tmp")
        suite = self.row["suite"]
        if not served(self.mirror, suite):
            raise Fault(f"{self.name}: the mirror {self.mirror} serves no {suite} (no dists/{suite}/Release):"
                        " .ci/fresh/systems says what goes with its rows")
        for attempt in (1, 2, 3):
            try:
                self.run(self.unshared(argv), what=f"mmdebstrap {self.row['suite']}", stdout=output)
                return
            except Fault:
                log = pathlib.Path(self.log.name).read_text(errors="replace")
                if attempt == 3 or not re.search(r"^E: (Failed to fetch|Some index files failed to download)",
                                                 log, re.M):
                    raise
                self.say(f"### mmdebstrap, attempt {attempt}: a download failed; again from nothing")
                if output is None:
                    self.run(["rm", "-rf", "--one-file-system", target], what="rm")
                else:
                    os.ftruncate(output, 0)
                    os.lseek(output, 0, os.SEEK_SET)
                time.sleep(10)

    def make(self, steps):
        """The system: by mmdebstrap in the user namespace, or unpacked there
        from the run's base of its suite (--bases); then what the steps
        need."""
        tar_path = self.what_goes_in(steps)
        include = ["man-db"] if any(kind == "deb" for kind, _ in steps) else []
        if any(kind == "upgrade" for kind, _ in steps):
            include += ["curl", "gpg", "sudo"]
        if self.runner.bases is None:
            self.mmdebstrap(str(self.root), [*([f"--include={','.join(include)}"] if include else []),
                                             f"--customize-hook=tar-in {tar_path} /"])
            return
        self.say(f"### {self.runner.bases.name(self.row['suite'])}")
        self.mkdir(self.root)
        try:
            base = self.runner.bases.open(self.row["suite"])
        except Fault as fault:
            raise Fault(f"{self.name}: {fault}")
        try:
            self.unpack(base, exclude=["./dev/*"])
        finally:
            os.close(base)
        if include:
            # As mmdebstrap --include does: apt of the system, its lists and
            # mmdebstrap's options (no recommends, three tries).
            self.inside("apt-get", "install", "-q", "-y", *include, what=f"apt-get install {' '.join(include)}")
        with open(tar_path, "rb") as tar:
            self.unpack(tar.fileno())

    def unpack(self, fd, exclude=()):
        """Unpacks the tarball on fd into the system, as its root in the user
        namespace: its ids are the system's, as mmdebstrap's tar-in does."""
        self.run(["tar", "-C", str(self.root), "--numeric-owner", "--same-permissions", "--xattrs",
                  "--xattrs-include=*", *(f"--exclude={pattern}" for pattern in exclude), "-xf", "-"],
                 stdin=fd, what="tar -x")

    # ----------------------------------------------------------- checking

    def has(self, pattern, text, where):
        if not re.search(pattern, text, re.M):
            raise Fault(f"{self.name}: {where}: no line matching \"{pattern}\" in the output")

    def section(self, number, env=()):
        return self.inside(*env, "/fresh/run-section.sh", f"/sections/{number}.sh",
                           capture=True, what=f"the section ({number})")

    def main(self):
        steps = self.steps()
        self.mkdir(self.dir)
        self.mirror = self.runner.mirror
        made = "mmdebstrap" if self.runner.bases is None else "from the base"
        self.timed(f"{made} {self.row['suite']}", self.make, steps)
        self.timed("setup", self.inside, "/fresh/setup.sh")
        sections = 0
        output = ""
        for kind, args in steps:
            if kind in ("build", "tests", "strict-tests"):
                sections += 1
                file, title = args
                self.say(f"### {file}, \"{title}\":")
                self.say((self.dir / f"section-{sections}.sh").read_text().rstrip("\n"))
                start = time.monotonic()
                env = ["SEGUNDOS_STRICT=1"] if kind == "strict-tests" else []
                output = self.section(sections, env)
                if kind == "build":
                    if not output.encode().endswith(EXPECTED.read_bytes()):
                        raise Fault(f"{self.name}: {file} \"{title}\": the output does not end with"
                                    " the bytes of tests/output-123456")
                    self.say("\n### the output ends with the bytes of tests/output-123456")
                    self.inside("/fresh/check-program.sh", "/src/build/segundos")
                else:
                    self.has("100% tests passed", output, f"{file} \"{title}\"")
                    if kind == "strict-tests":
                        self.has("^### with SEGUNDOS_STRICT=1$", output, f"{file} \"{title}\"")
                took = time.monotonic() - start
                self.times.append((f"{file} \"{title}\"", took))
                self.say(f"### {file} \"{title}\": {took:.0f} s")
            elif kind == "deb":
                self.timed("the .deb", self.inside, "/fresh/check-deb.sh", self.package("deb"),
                           self.row["qemu"] or "-", *self.row["models"])
            elif kind == "tarball":
                self.timed("the tarball", self.inside, "/fresh/check-tarball.sh", self.package("tarball"),
                           self.row["qemu"] or "-", *self.row["models"])
            elif kind == "upgrade":
                sections += 1
                file, title = args
                self.say(f"### {file}, \"{title}\", {SERVED} in place of {self.placeholders[sections]}:")
                self.say((self.dir / f"section-{sections}.sh").read_text().rstrip("\n"))
                self.timed(f"installed {self.upgrade['old_version']}", self.inside, "/fresh/upgrade-deb.sh",
                           "install", self.upgrade["old_version"], self.upgrade["fingerprint"],
                           f"/sections/{sections}.sh")
                self.timed(f"upgraded to {self.upgrade['new_version']}, purged", self.inside,
                           "/fresh/upgrade-deb.sh", "upgrade", self.upgrade["new_version"])
            elif kind == "no-python":
                self.has("segundos: tests left out", output, "no-python")
                self.inside("/fresh/absent.sh", "python3")
            elif kind == "static-missing":
                self.timed("the link checks", self.inside, "/fresh/static-missing.sh")
            elif kind == "confined":
                self.timed("confined", self.confined)

    def confined(self):
        """The newcomer, with sudo, cannot reach this machine from the system."""
        marker = self.dir / "marker"
        marker.write_text("this machine's\n")
        written = self.dir / "written-from-the-system"
        output = self.inside("/fresh/confined.sh", str(marker), str(written), capture=True)
        if written.exists():
            raise Fault(f"{self.name}: a file written in the system after the chroot escape is on this"
                        f" machine: {written}")
        self.say(f"### {written} is not on this machine")
        self.has("^### confined$", output, "confined")


class Base(Row):
    """A suite's base (--base): its minbase system as mmdebstrap's tarball,
    made in the user namespace as a row's system is, into the bases folder."""

    def __init__(self, runner, suite, work, deadline, bases):
        super().__init__(runner, {"name": f"base-{suite}", "suite": suite, "steps": []}, work, None, None,
                         deadline)
        self.bases = bases

    def main(self):
        self.mkdir(self.dir)
        self.mirror = self.runner.mirror
        self.timed(f"mmdebstrap {self.row['suite']}", self.make_base)

    def make_base(self):
        suite = self.row["suite"]
        try:
            output = self.bases.create(suite)
        except Fault as fault:
            raise Fault(f"{self.name}: {fault}")
        made = False
        try:
            self.mmdebstrap("-", [], output=output)
            try:
                self.bases.done(suite)
            except Fault as fault:
                raise Fault(f"{self.name}: {fault}")
            made = True
            self.say(f"### {self.bases.name(suite)}: {os.fstat(output).st_size} bytes")
        finally:
            os.close(output)
            if not made:
                os.unlink(f"{suite}.tar.part", dir_fd=self.bases.fd)


def run_rows(args, table):
    try:
        ids = Ids("fresh.py")
    except NoRange as missing:
        raise Usage(str(missing))
    runner = Runner(ids, args.plant)
    packages = version = None
    suites = sorted({row["suite"] for row in table.values()})
    if args.base is not None:
        if args.packages or args.old or args.key or args.plant:
            raise Usage("fresh.py: --base takes no --packages, --old, --key or --plant")
        for suite in args.rows:
            if suite not in suites:
                raise Usage(f"fresh.py: no row of the suite {suite}; there are {' '.join(suites)}")
        args.rows = args.rows or suites
    if args.packages:
        packages = pathlib.Path(args.packages).resolve()
        debs = sorted(packages.glob("segundos_*_amd64.deb"))
        if len(debs) != 1:
            raise Usage(f"fresh.py: not one segundos_*_amd64.deb in {packages}: {[str(d) for d in debs]}")
        version = debs[0].name[len("segundos_"):-len("_amd64.deb")]
    for name in [] if args.base is not None else args.rows:
        if name not in table:
            raise Usage(f"fresh.py: no row {name}; there are {' '.join(table)}")
        if not packages and all(kind in ("deb", "tarball") for kind, _ in table[name]["steps"]):
            raise Usage(f"fresh.py: {name} checks packages alone: give --packages DIR")
    if os.uname().machine != "x86_64":
        raise Usage("fresh.py: runs on amd64 alone")
    if args.plant and args.rows != ["confined"]:
        raise Usage("fresh.py: --plant is for the row confined alone")
    if args.plant == "no-user-namespace" and not ids.root:
        raise Usage("fresh.py: --plant no-user-namespace needs root")
    upgrade = None
    if args.base is None and any(kind == "upgrade" for name in args.rows for kind, _ in table[name]["steps"]):
        if not (packages and args.old and args.key):
            raise Usage("fresh.py: an upgrade row needs --packages DIR, --old DIR and --key KEY")
        old = pathlib.Path(args.old).resolve()
        done = subprocess.run([str(TOP / ".ci" / "release" / "deb-versions.py"), str(old), str(packages)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Usage(done.stderr.strip())
        old_version, new_version = done.stdout.split()
        keys = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", args.key],
                              capture_output=True, text=True).stdout
        fingerprints = [line.split(":")[9] for line in keys.splitlines() if line.startswith("fpr:")]
        if not fingerprints:
            raise Usage(f"fresh.py: no secret key {args.key} in gpg's keyring")
        upgrade = {"key": args.key, "old": old, "old_version": old_version, "new_version": new_version,
                   "fingerprint": fingerprints[0]}
    bases = None
    if args.base is not None:
        bases = Bases(args.base, make=True)
    elif args.bases is not None:
        runner.bases = Bases(args.bases)
    runner.mirror = mirror()

    stopped = []

    def on_signal(number, frame):
        stopped.append(number)
        raise Stopped()

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    work = None
    going = []
    status = 0
    started = time.monotonic()
    row_objects = []
    try:
        if args.work:
            work = pathlib.Path(tempfile.mkdtemp(prefix="fresh.", dir=args.work))
        else:
            work = pathlib.Path(tempfile.mkdtemp(prefix="fresh."))
        if ids.root:
            os.chown(work, ids.uid, ids.gid)
        runner.script = work / "fresh.py"
        # With the module it imports.
        here = pathlib.Path(__file__).resolve().parent
        for source in (here / "fresh.py", here.parent / "lib" / "userns.py"):
            shutil.copyfile(source, work / source.name)
            os.chmod(work / source.name, 0o644)
        print(f"fresh.py: working in {work}; {ids.describe()}", flush=True)
        if packages:
            print(f"fresh.py: the packages of version {version} in {packages}", flush=True)
        deadline = time.monotonic() + args.timeout
        for name in args.rows:
            if bases:
                row = Base(runner, name, work, deadline, bases)
            else:
                row = Row(runner, table[name], work, packages, version, deadline, upgrade)
            row_objects.append(row)

            def go(row=row):
                start = time.monotonic()
                try:
                    row.main()
                except Fault as fault:
                    row.fault = str(fault)
                except Exception as error:  # a fault of the runner fails the row too
                    row.fault = f"{row.name}: {type(error).__name__}: {error}"
                finally:
                    row.total = time.monotonic() - start
                    row.say(f"### {row.name}: {'failed' if row.fault else 'passed'} after {row.total:.0f} s")
                    row.done.set()

            threading.Thread(target=go, name=name).start()
            going.append(row)
        # Not Thread.join: a signal that interrupts it may leave it
        # returning at once for a thread that still runs.
        while not all(row.done.is_set() for row in going):
            time.sleep(0.5)
    except Stopped:
        status = 128 + stopped[0]
        print(f"fresh.py: stopped by signal {stopped[0]}; ending the rows", file=sys.stderr, flush=True)
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        runner.end_all()
        for row in going:
            row.done.wait()
        for row in row_objects:
            row.log.close()
            print(f"=== {row.name}")
            sys.stdout.write(pathlib.Path(row.log.name).read_text(errors="replace"))
        if row_objects:
            print("=== times")
        for row in row_objects:
            steps = ", ".join(f"{what} {took:.0f} s" for what, took in row.times)
            print(f"### {row.name}: {row.total:.0f} s ({steps})")
        if len(row_objects) > 1:
            print(f"### all, side by side: {time.monotonic() - started:.0f} s")
        sys.stdout.flush()
        if work is not None:
            if not remove_work(runner, work):
                status = status or 1
    failed = [row for row in row_objects if row.fault]
    for row in failed:
        print(f"fresh.py: {row.fault}", file=sys.stderr)
    if status:
        return status
    if failed:
        print(f"fresh.py: failed on {' '.join(row.name for row in failed)}", file=sys.stderr)
        return 1
    print(f"fresh.py: passed on {' '.join(args.rows)}")
    return 0


def remove_work(runner, work):
    """Removes the work folder: the systems from the user namespace, whose
    root owns them, then what this process made there (the repositories of
    an upgrade row, the logs); says so where it cannot."""
    argv = ["rm", "-rf", "--one-file-system", "--", str(work)]
    if runner.plant != "no-user-namespace":
        try:
            runner.popen(argv, last=True, stderr=subprocess.DEVNULL).wait(600)
        except Exception as error:
            print(f"fresh.py: removing {work}: {error}", file=sys.stderr)
    done = subprocess.run(argv).returncode
    if done != 0 or work.exists():
        print(f"fresh.py: {work} not removed", file=sys.stderr)
        return False
    return True


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--in-user-namespace":
        ready, go, dashes, *argv = sys.argv[2:]
        in_user_namespace(int(ready), int(go), argv)
        return 1
    if len(sys.argv) > 1 and sys.argv[1] == "--enter":
        root, hostname, plant, dashes, *argv = sys.argv[2:]
        enter(root, hostname, "" if plant == "-" else plant, argv)
        return 1
    parser = argparse.ArgumentParser(prog="fresh.py", description=__doc__.split("\n")[0])
    parser.add_argument("--list", action="store_true", help="print the rows' names, one a line")
    parser.add_argument("--packages", metavar="DIR", help="the release folder")
    parser.add_argument("--work", metavar="DIR", help="the folder to work in (default: $TMPDIR)")
    parser.add_argument("--timeout", type=float, default=3600, metavar="SECONDS",
                        help="each row's time limit (default 3600)")
    parser.add_argument("--old", metavar="DIR", help="for an upgrade row: an older version's amd64 .deb")
    parser.add_argument("--key", metavar="KEY", help="for an upgrade row: the secret key of GNUPGHOME that signed"
                        " --packages, to sign the repositories")
    parser.add_argument("--base", metavar="DIR", help="make each SUITE's base, DIR/SUITE.tar (every suite"
                        " of the table where none is given)")
    parser.add_argument("--bases", metavar="DIR", help="each row's system from its suite's base in DIR")
    parser.add_argument("--remove-bases", metavar="DIR", help="remove the bases in DIR, then DIR")
    parser.add_argument("--plant", choices=["chroot", "no-pid-namespace", "no-user-namespace"],
                        help="a planted fault, for the row confined alone: it must fail")
    parser.add_argument("rows", nargs="*", metavar="ROW")
    args = parser.parse_args()
    try:
        table = rows()
        if args.list:
            if args.rows:
                raise Usage("fresh.py: --list takes no ROW")
            print("\n".join(f"{name} {needs(row)}" for name, row in table.items()))
            return 0
        modes = [mode for mode in ("base", "bases", "remove_bases") if getattr(args, mode) is not None]
        if len(modes) > 1:
            raise Usage("fresh.py: one of --base, --bases and --remove-bases")
        if args.remove_bases is not None:
            if args.rows:
                raise Usage("fresh.py: --remove-bases takes no ROW")
            if not os.path.lexists(args.remove_bases):
                print(f"fresh.py: no {args.remove_bases}: no bases to remove")
                return 0
            return 0 if Bases(args.remove_bases).remove(sorted({row["suite"] for row in table.values()})) else 1
        if not args.rows and args.base is None:
            raise Usage("usage: .ci/fresh/fresh.py --list | --base DIR [SUITE...] | --remove-bases DIR"
                        " | [--bases DIR] [--packages DIR] [--work DIR] [--timeout S] ROW...")
        return run_rows(args, table)
    except Usage as usage:
        print(usage, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())

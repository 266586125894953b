#!/usr/bin/python3
"""interrupt.py: the project's long scripts, stopped at their worst moments,
must leave the machine as they found it.

  .ci/signals/interrupt.py --list
  .ci/signals/interrupt.py [--release DIR --key KEYRING] ROW...

A maintainer's check, too slow for CI (a few minutes a row): each ROW of the
table below is a CTest test of its own, labelled interrupt (.ci/CMakeLists.txt
makes them from --list, which prints the rows' names, one a line), run by
`ctest --preset interrupt`. It needs no root, and runs the same way as root.
Each row runs one script in a scratch clone of this tree (git clone -q, at
the last commit when it started), in a session of its own (setsid), under
a child subreaper (.ci/signals/reaper.py), so that every process it starts, even one
that leaves its session, stays below this check. It waits (bounded) for the
row's moment, sends the row's signal, waits (bounded) for the script to
end, then checks:
  - its exit status is not 0;
  - it did not go on after its ctest was killed (a new ctest, compiler or
    cpack);
  - no process it started is left, in its session or out of it;
  - no mount is left below an entry of its own that was not there before
    (this mount namespace's);
  - no new entry it made is left in TMPDIR, HOME (.ci/check.py gives each
    check its own), /tmp or /var/tmp, nor in /run/user/UID/gnupg or
    /run/user/UID/wine where the machine has them (an entry is its own if
    one of its processes named it, worked in it or held it open, or it is
    the socket folder of a GNUPGHOME or the server folder of a WINEPREFIX
    they had: .ci/release/gnupg-sockets.py names those of gpg; in a TMPDIR that no
    other account may write, but /tmp and /var/tmp, every new entry is its
    own); another new entry is named, not counted (another run's, or one
    of HOME that any run leaves there, as rpm's ~/.rpmdb);
  - binfmt_misc's entries and their first lines are as before (none of
    these scripts changes them; for .ci/fresh/fresh.py a change fails the row);
  - for release.sh, DIR is empty or gone.
A verifier lasts too little to be caught: the fixture slow:COMMAND puts first
on PATH a COMMAND that waits two minutes the first time it runs, then runs
the real one. A script that runs scripts must give each level below it the
time to end what it started: the fixture deaf:COMMAND[:ARG] puts first on
PATH a COMMAND that, the first time it runs (with ARG first, where one is
given), ignores TERM, INT and HUP, runs the real one so, then waits ten
minutes, so that only a KILL ends its group and each script above it waits
out its grace (its row: one-version.py above release.sh above workflow.sh
above a deaf `cmake --build`; release.sh's clean-up must run to its end).
Both are .ci/signals/shim.py. What a row leaves behind is removed after it
is reported (a folder of subordinate ids through .ci/lib/userns.py).
Moments: build (a compiler running), later-build (one of a later preset,
once release.sh's private folder holds assets), test (a ctest running),
mount (the disorderfs view of rebuild.sh, a proc mount of a fresh system of
.ci/fresh/fresh.py), rpm (rpm working in a scratch root), wine, verify (gpg
--verify, gpgv or sqv), mmdebstrap, deaf (the deaf COMMAND running). How:
ctest-term and ctest-kill (ctest alone), int (the script's process group, as
Ctrl-C), term (the script alone, as a supervisor does).
rebuild.sh, packages.py, signatures.py and fresh.py need a signed release:
--release DIR made by packaging/release.sh --sign from the last commit (the
CTest `release` fixture's), KEYRING its key as gpg --export writes it (the
`key` fixture's); rebuild.sh rebuilds the commit it runs in, so a release
of another commit than the last is refused for its rows. packages.py gets GNUPGHOME from the environment, whose
agent is started here first, outside the row: what is left of it is not the
row's. It prints a line per row and a table at the end, and exits 1 if any
row fails, 2 for a wrong command line. Needs git, Debian's python3, and what
each script needs.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CI = os.path.dirname(HERE)
TOP = os.path.dirname(CI)
sys.path.insert(0, os.path.join(CI, "lib"))
import procs  # noqa: E402

# The scripts of the table's second column, by the names the rows give them:
# the one place their paths are (from the top of the tree).
SCRIPTS = {
    "release.sh": "packaging/release.sh",
    "rebuild.sh": ".ci/rebuild.sh",
    "packages.py": ".ci/release/packages.py",
    "signatures.py": ".ci/release/signatures.py",
    "fresh.py": ".ci/fresh/fresh.py",
    "one-version.py": ".ci/builds/one-version.py",
}
ROWS = """
# row                   script          moment      how         fixture  rows (fresh.py's ROWs)
release-build-int       release.sh      later-build int         -        -
release-build-term      release.sh      later-build term        -        -
release-test-ctest      release.sh      test        ctest-term  -        -
release-test-ctest-kill release.sh      test        ctest-kill  -        -
release-test-int        release.sh      test        int         -        -
rebuild-build-int       rebuild.sh      build       int         -        -
rebuild-mount-term      rebuild.sh      mount       term        -        -
rebuild-test-ctest      rebuild.sh      test        ctest-term  -        -
packages-rpm-int        packages.py     rpm         int         -        -
packages-rpm-term       packages.py     rpm         term        -        -
packages-wine-int       packages.py     wine        int         -        -
packages-wine-term      packages.py     wine        term        -        -
signatures-verify-int   signatures.py   verify      int         slow:sqv -
signatures-verify-term  signatures.py   verify      term        slow:sqv -
fresh-mount-int         fresh.py        mount       int         -        bookworm
fresh-mount-term        fresh.py        mount       term        -        bookworm bookworm-arm64
fresh-build-term        fresh.py        build       term        -        bullseye
version-deaf-term       one-version.py  deaf        term        deaf:cmake:--build -
"""
# Seconds to wait for a moment, and for the end after the signal.
MOMENT_LIMIT = 600
END_LIMIT = 180
POLL = 0.1
COMPILERS = ("cc1plus", "cc1", "collect2", "ld", "ld.bfd", "ld.gold")
NEEDS_RELEASE = ("rebuild.sh", "packages.py", "signatures.py", "fresh.py")


class Row:
    def __init__(self, line):
        fields = line.split()
        self.name, self.script, self.moment, self.how, self.fixture = fields[:5]
        self.fresh_rows = [] if fields[5:] == ["-"] else fields[5:]


def table():
    return [Row(line) for line in ROWS.splitlines() if line.strip() and not line.startswith("#")]


def watched():
    """The folders whose new entries are checked, each once, as real paths."""
    folders = [os.environ.get("TMPDIR") or "/tmp", os.path.expanduser("~"), "/tmp", "/var/tmp"]
    runtime = "/run/user/%d" % os.getuid()
    folders += [os.path.join(runtime, kind) for kind in ("gnupg", "wine")
                if os.path.isdir(os.path.join(runtime, kind))]
    found = []
    for folder in map(os.path.realpath, folders):
        if folder not in found and os.path.isdir(folder):
            found.append(folder)
    return found


def private_tmpdir():
    """TMPDIR, as a real path, where it is a folder no other account may
    write (check.py's own for the check, 0700) and not the machine's /tmp or
    /var/tmp: every new entry there is the row's. None otherwise."""
    folder = os.path.realpath(os.environ.get("TMPDIR") or "/tmp")
    try:
        info = os.lstat(folder)
    except OSError:
        return None
    if folder in ("/tmp", "/var/tmp") or info.st_uid != os.getuid() or info.st_mode & 0o022:
        return None
    return folder


class Listing:
    """The processes below the reaper, each "pid comm args"."""

    def __init__(self, reaper):
        self.processes = [p for p in procs.below(reaper) if p.state not in "ZX"]
        self.args = {p.pid: procs.cmdline(p.pid) for p in self.processes}

    def pids(self):
        return [p.pid for p in self.processes]


def read(path, binary=False):
    try:
        with open(path, "rb" if binary else "r", errors=None if binary else "replace") as f:
            return f.read()
    except OSError:
        return b"" if binary else ""


def readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


class Run:
    """One row's run: its folder, its command, what it is found to own."""

    def __init__(self, row, release, keyring, work):
        self.row = row
        self.release, self.keyring = release, keyring
        self.folders = watched()
        self.paths = re.compile("(?<![\\w./-])((?:%s)/[^\\s:=\"']+)" %
                                "|".join(re.escape(f) for f in sorted(self.folders, key=len, reverse=True)))
        self.dir = tempfile.mkdtemp(prefix=row.name + ".", dir=work)
        self.out = os.path.join(self.dir, "out")
        self.evidence = set()
        self.seen = set()
        self.failed = []
        self.deaf = None

    def command(self):
        row, script = self.row, SCRIPTS[self.row.script]
        if row.script == "release.sh":
            return [script] + (["--no-test"] if row.moment.endswith("build") else []) + [self.out]
        if row.script == "rebuild.sh":
            return [script, "--key", self.keyring, self.release]
        if row.script == "packages.py":
            return [script, self.release]
        if row.script == "signatures.py":
            return [script, self.release, self.keyring]
        if row.script == "fresh.py":
            return [script, "--packages", self.release, *row.fresh_rows]
        return [script]

    def environment(self):
        """The row's environment: its fixture's shim first on PATH."""
        env = dict(os.environ)
        if self.row.fixture == "-":
            return env
        kind, name, *argument = self.row.fixture.split(":")
        real = shutil.which(name)
        if not real:
            raise SystemExit("interrupt.py: %s: no %s" % (self.row.name, name))
        shim = os.path.join(self.dir, "shim")
        os.mkdir(shim)
        with open(os.path.join(shim, "shim"), "w", encoding="utf-8") as f:
            f.write("%s\n%s\n%s" % (kind, real, argument[0] if argument else ""))
        os.symlink(os.path.join(HERE, "shim.py"), os.path.join(shim, name))
        if kind == "deaf":
            self.deaf = name
        env["PATH"] = shim + os.pathsep + env.get("PATH", "")
        return env

    def moment_pid(self, moment, listing):
        """The pid that shows moment among the listing, or None."""
        for p in listing.processes:
            comm, args = p.comm, listing.args.get(p.pid, "")
            if moment == "build":
                hit = comm in COMPILERS
            elif moment == "later-build":
                # release.sh stages the assets in its private folder, the
                # parent of the clone whose build folder the compiler works in.
                cwd = readlink("/proc/%d/cwd" % p.pid)
                hit = comm in COMPILERS and "/src/build-" in cwd
                if hit:
                    stage = os.path.join(cwd[:cwd.rindex("/src/build-")], "stage")
                    hit = os.path.isdir(stage) and bool(os.listdir(stage))
            elif moment == "test":
                hit = comm == "ctest"
            elif moment == "rpm":
                hit = comm == "rpm" and "--root" in args.split()
            elif moment == "wine":
                hit = "wine" in comm or comm.endswith(".exe")
            elif moment == "verify":
                hit = comm in ("gpgv", "sqv") or (comm == "gpg" and "--verify" in args.split())
            elif moment == "mmdebstrap":
                hit = comm == "mmdebstrap"
            elif moment == "deaf":
                hit = comm == self.deaf and os.path.isdir(os.path.join(self.dir, "shim", "first"))
            else:
                hit = self.mounted(p.pid, comm, args)
            if hit:
                return p.pid
        return None

    def mounted(self, pid, comm, args):
        """For rebuild.sh, a FUSE view mounted by a disorderfs of the row (in
        its own mount namespace, as it sees it); for fresh.py, a proc mounted
        in a namespace of one of its processes, below a watched folder (a
        proc that rebuild.sh's namespaces mount is not its moment)."""
        if self.row.script == "rebuild.sh":
            if comm != "disorderfs":
                return False
            target = args.split()[-1] if args.split() else ""
            for line in read("/proc/%d/mountinfo" % pid).splitlines():
                fields = line.split()
                if len(fields) > 4 and fields[4] == target and " - fuse.disorderfs " in line:
                    return True
            return False
        for line in read("/proc/%d/mounts" % pid).splitlines():
            fields = line.split()
            if len(fields) > 2 and fields[2] == "proc" and \
                    any(fields[1].startswith(folder + "/") for folder in self.folders):
                return True
        return False

    def gather(self, pids):
        """The paths below the watched folders that the processes pids name
        in their arguments and environment, their folders, roots and open
        files, and the server folder of each WINEPREFIX they have."""
        texts = []
        for pid in pids:
            if pid not in self.seen:
                self.seen.add(pid)
                words = (read("/proc/%d/cmdline" % pid, True) + b"\0" +
                         read("/proc/%d/environ" % pid, True)).split(b"\0")
                text = "\n".join(os.fsdecode(w) for w in words)
                texts += [text, readlink("/proc/%d/cwd" % pid), readlink("/proc/%d/root" % pid)]
                for word in text.splitlines():
                    if word.startswith("WINEPREFIX="):
                        self.wine_server(word[len("WINEPREFIX="):])
            # What they hold open changes as they run: it is read each time.
            try:
                fds = os.listdir("/proc/%d/fd" % pid)
            except OSError:
                fds = []
            texts += [readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in fds]
        for text in texts:
            self.evidence.update(self.paths.findall(text))

    def wine_server(self, prefix):
        folder = "/run/user/%d/wine" % os.getuid()
        if folder in self.folders:
            try:
                info = os.stat(prefix)
            except OSError:
                return
            self.evidence.add("%s/server-%x-%x" % (folder, info.st_dev, info.st_ino))

    def owned(self):
        """The entries the evidence makes the row's own: the entry each path
        is in, below each watched folder, and the socket folder gpg gives each
        of them and of its parents as a GNUPGHOME."""
        entries = {self.dir}
        for path in self.evidence:
            for folder in self.folders:
                if path.startswith(folder + "/"):
                    entries.add(folder + "/" + path[len(folder) + 1:].split("/")[0])
        if "/run/user/%d/gnupg" % os.getuid() in self.folders:
            sockets = subprocess.run([sys.executable, os.path.join(CI, "release", "gnupg-sockets.py")],
                                     input="\n".join(sorted(self.evidence)), capture_output=True,
                                     text=True, check=True).stdout
            entries.update(sockets.split())
        return entries


def mounts():
    """The mount points of this mount namespace."""
    found = []
    for line in read("/proc/self/mountinfo").splitlines():
        point = line.split()[4]
        found.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point))
    return found


def entries(folders):
    found = set()
    for folder in folders:
        try:
            found.update(os.path.join(folder, name) for name in os.listdir(folder))
        except OSError:
            pass
    return found


def binfmt():
    found = []
    folder = "/proc/sys/fs/binfmt_misc"
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name != "register":
            found.append("%s %s" % (name, read(os.path.join(folder, name)).split("\n")[0]))
    return found


def below(path, entries_):
    return [e for e in entries_ if path == e or path.startswith(e + "/")]


def remove(entry):
    """Removes what a row left: as this user, else (a folder of subordinate
    ids) as root of a user namespace over them (.ci/lib/userns.py)."""
    if os.path.islink(entry) or not os.path.isdir(entry):
        try:
            os.unlink(entry)
        except OSError:
            pass
    else:
        shutil.rmtree(entry, ignore_errors=True)
    if os.path.lexists(entry):
        subprocess.run([sys.executable, os.path.join(CI, "lib", "userns.py"), "run", "0", "rm", "-rf", "--", entry],
                       check=False)
    if os.path.lexists(entry):
        print("interrupt.py: could not remove %s" % entry, file=sys.stderr)


def unmount(point):
    if os.geteuid() == 0:
        subprocess.run(["umount", "-l", point], check=False, stderr=subprocess.DEVNULL)
    else:
        for tool in ("fusermount3", "fusermount"):
            if shutil.which(tool):
                subprocess.run([tool, "-u", "-z", point], check=False, stderr=subprocess.DEVNULL)
                break


def clone(into):
    commit = subprocess.run(["git", "-C", TOP, "rev-parse", "HEAD"], capture_output=True, text=True,
                            check=True).stdout.strip()
    subprocess.run(["git", "clone", "-q", TOP, into], check=True)
    subprocess.run(["git", "-C", into, "reset", "-q", "--hard", commit], check=True)
    return commit


def run_row(row, args, work, state):
    """Runs row, prints its line; returns the table's line."""
    run = Run(row, args.release, args.key, work)
    commit = clone(os.path.join(run.dir, "src"))
    if row.script == "rebuild.sh":
        made_from = source_commit(args.release)
        if made_from != commit:
            raise SystemExit("interrupt.py: %s is of commit %s, not of HEAD (%s), which rebuild.sh would rebuild"
                             % (args.release, made_from, commit))
    env = run.environment()
    before_mounts, before_binfmt = mounts(), binfmt()
    before_entries = entries(run.folders)
    reaper_out = os.path.join(run.dir, "reaper")
    log = open(os.path.join(run.dir, "log"), "wb")
    start = time.monotonic()
    reaper = subprocess.Popen([sys.executable, os.path.join(CI, "signals", "reaper.py"), reaper_out, *run.command()],
                              cwd=os.path.join(run.dir, "src"), env=env, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT)
    state["reaper"] = reaper
    log.close()
    sid = None
    while sid is None and reaper.poll() is None:
        text = read(reaper_out + ".pid").strip()
        sid = int(text) if text else None
        time.sleep(0.05)
    if sid is None:
        text = read(reaper_out + ".pid").strip()
        sid = int(text) if text else None
    state["sid"] = sid
    if sid is None:
        run.failed.append("did not start")
    pid = sent = None
    polls = 0
    listing = None
    while sid is not None and pid is None:
        listing = Listing(reaper.pid)
        if polls % 5 == 0:
            run.gather(listing.pids())
        polls += 1
        pid = run.moment_pid(row.moment, listing)
        if pid is not None:
            break
        if not os.path.isdir("/proc/%d" % sid) or procs.start_time(sid) is None:
            run.failed.append("ended before its %s moment" % row.moment)
            break
        if time.monotonic() - start > MOMENT_LIMIT:
            run.failed.append("no %s moment within %d s" % (row.moment, MOMENT_LIMIT))
            killpg(sid, signal.SIGINT)
            sent = time.monotonic()
            break
        time.sleep(POLL)
    at_signal = set()
    if pid is not None:
        run.gather(listing.pids())
        at_signal = set(listing.pids())
        comm = next(p.comm for p in listing.processes if p.pid == pid)
        try:
            if row.how.startswith("ctest-"):
                os.kill(run.moment_pid("test", listing),
                        signal.SIGTERM if row.how == "ctest-term" else signal.SIGKILL)
            elif row.how == "int":
                os.killpg(sid, signal.SIGINT)
            else:
                os.kill(sid, signal.SIGTERM)
        except OSError as error:
            run.failed.append("%s not sent: %s" % (row.how, error.strerror))
        sent = time.monotonic()
        print("%s: %s moment after %d s (%s), %s sent" % (row.name, row.moment, sent - start, comm, row.how),
              file=sys.stderr, flush=True)
    # Wait for the end, noting a step that starts after ctest was killed.
    went_on = None
    while sid is not None and reaper.poll() is None:
        if sent is not None:
            listing = Listing(reaper.pid)
            run.gather(listing.pids())
            if row.how.startswith("ctest-") and went_on is None:
                went_on = next((p.comm for p in listing.processes
                                if p.pid not in at_signal and p.comm in ("ctest", "cc1plus", "cpack")), None)
                if went_on:
                    run.failed.append("went on after its ctest was killed: %s started" % went_on)
                    killpg(sid, signal.SIGINT)
            if time.monotonic() - sent > END_LIMIT:
                run.failed.append("not ended %d s after the signal" % END_LIMIT)
                killpg(sid, signal.SIGKILL)
                sent = None
        time.sleep(0.2)
    reaper.wait()
    state["reaper"] = None
    status = read(reaper_out + ".status").strip() or "?"
    if status == "0":
        run.failed.append("exit status 0")
    if sid is not None:
        left = read(reaper_out + ".left").split("\n")
        left = [line.split() for line in left if line.strip()]
        if left:
            run.failed.append("processes left: " + ", ".join("%s (pid %s uid %s sid %s)" % (f[3], f[0], f[1], f[2])
                                                             for f in left))
        # The dead are not counted: an orphan that ends here waits for init.
        alive = [p for p in procs.processes() if p.session == sid and p.state not in "ZX"]
        if alive:
            run.failed.append("processes left in its session: " +
                              ", ".join("%s (pid %d)" % (p.comm, p.pid) for p in alive))
            procs.signal_listed(alive, signal.SIGKILL)
    state["sid"] = None

    # Mounts, entries, binfmt_misc, the release folder.
    owned = run.owned()
    new_mounts = [m for m in mounts() if m not in before_mounts]
    ours_mounts = [m for m in new_mounts if below(m, owned)]
    others_mounts = [m for m in new_mounts if m not in ours_mounts]
    if ours_mounts:
        run.failed.append("mounts left: " + " ".join(ours_mounts))
    if others_mounts:
        print("%s: new mounts of others, not counted: %s" % (row.name, " ".join(others_mounts)), file=sys.stderr)
    new_entries = sorted(entries(run.folders) - before_entries)
    private = private_tmpdir()
    ours = [e for e in new_entries if (e in owned or os.path.dirname(e) == private) and e != run.dir]
    others = [e for e in new_entries if e not in ours and e != run.dir]
    if ours:
        run.failed.append("temporary entries left: " + " ".join(ours))
    if others:
        print("%s: new entries no process of it named, not counted: %s" % (row.name, " ".join(others)), file=sys.stderr)
    after_binfmt = binfmt()
    if after_binfmt != before_binfmt:
        said = " ".join(["< " + e for e in before_binfmt if e not in after_binfmt] +
                        ["> " + e for e in after_binfmt if e not in before_binfmt])
        if row.script == "fresh.py":
            run.failed.append("binfmt_misc changed: " + said)
        else:
            print("%s: binfmt_misc changed by another, not counted: %s" % (row.name, said), file=sys.stderr)
    if row.script == "release.sh" and os.path.isdir(run.out) and os.listdir(run.out):
        run.failed.append("DIR not empty: %s..." % " ".join(sorted(os.listdir(run.out))[:3]))

    # What the row left is removed: its mounts, then its entries.
    for point in reversed(ours_mounts):
        unmount(point)
    still = mounts()
    for entry in ours:
        if not any(m.startswith(entry + "/") for m in still):
            remove(entry)
    verdict = "FAIL" if run.failed else "PASS"
    why = "; ".join(run.failed)
    print("%s: %s: status %s; %s" % (row.name, verdict, status, why or "every check passed"), flush=True)
    if run.failed:
        output = read(os.path.join(run.dir, "log")).splitlines()[-5:]
        if output:
            print("%s: the last lines of its output:\n%s" % (row.name, "\n".join("  " + line for line in output)),
                  file=sys.stderr)
    if any(m.startswith(run.dir + "/") for m in mounts()):
        print("%s: still mounted below %s, left in place" % (row.name, run.dir), file=sys.stderr)
    else:
        remove(run.dir)
    return "%-24s %-7s %-4s %s" % (row.name, status, verdict, why), bool(run.failed)


def killpg(group, number):
    try:
        os.killpg(group, number)
    except OSError:
        pass


def source_commit(release):
    """The commit the release's source tarball was made from."""
    names = [n for n in os.listdir(release) if re.fullmatch(r"segundos-[0-9.]+\.tar\.gz", n)]
    if len(names) != 1:
        raise SystemExit("interrupt.py: %s holds no one source tarball" % release)
    with tarfile.open(os.path.join(release, names[0])) as tar:
        for member in tar:
            if member.isfile() and member.name.endswith("/.source-commit") and member.name.count("/") == 1:
                return tar.extractfile(member).read().decode().strip()
    raise SystemExit("interrupt.py: %s's source tarball has no .source-commit" % release)


def gpg_agent():
    """The agent of the caller's GNUPGHOME, started outside the rows."""
    if os.environ.get("GNUPGHOME"):
        subprocess.run(["gpgconf", "--launch", "gpg-agent"], check=True)


def main():
    rows = table()
    names = [row.name for row in rows]
    parser = argparse.ArgumentParser(prog=".ci/signals/interrupt.py",
                                     description="the long scripts stopped mid-step")
    parser.add_argument("--list", action="store_true", help="print the rows' names, one a line")
    parser.add_argument("--release", help="a signed release folder of the last commit")
    parser.add_argument("--key", help="the keyring of the release's key (gpg --export)")
    parser.add_argument("rows", nargs="*", metavar="ROW")
    args = parser.parse_args()
    if args.list:
        if args.rows or args.release or args.key:
            parser.error("--list takes nothing else")
        print("\n".join(names))
        return 0
    if not args.rows:
        parser.error("no ROW; there are: " + " ".join(names))
    wanted = []
    for name in args.rows:
        if name not in names:
            parser.error("no row %s; there are: %s" % (name, " ".join(names)))
        wanted.append(rows[names.index(name)])
    if any(row.script in NEEDS_RELEASE for row in wanted):
        if not (args.release and args.key):
            parser.error("rows of %s need --release DIR and --key KEYRING" % ", ".join(NEEDS_RELEASE))
        args.release, args.key = os.path.abspath(args.release), os.path.abspath(args.key)
    procs.exit_on_signals()
    work = tempfile.mkdtemp(prefix="interrupt.")
    state = {"reaper": None, "sid": None}
    lines, failed = [], False
    try:
        if any(row.script == "packages.py" for row in wanted):
            gpg_agent()
        for row in wanted:
            line, row_failed = run_row(row, args, work, state)
            lines.append(line)
            failed = failed or row_failed
    finally:
        if state["sid"] is not None:
            killpg(state["sid"], signal.SIGKILL)
        if state["reaper"] is not None:
            state["reaper"].wait()
        if any(m.startswith(work + "/") for m in mounts()):
            print("interrupt.py: still mounted below %s, left in place" % work, file=sys.stderr)
        else:
            remove(work)
    print("=== interrupt.py: row, exit status, verdict, what failed")
    print("\n".join(lines))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

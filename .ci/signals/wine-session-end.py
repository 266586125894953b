#!/usr/bin/python3
"""wine-session-end.py [BUILD]: a ctest stopped during the tests of a Windows
build leaves nothing of its Wine session (tests/wine-session.sh): no process
whose WINEPREFIX is the build's prefix (wineserver, Wine's services, the
session's watcher), and no server folder of that prefix. Each row starts
`ctest -j4` in a process group of its own, waits until the session is up, a
test has started and the server folder is there, stops ctest, and then waits
up to 60 s for all of it to go:
  group  TERM to ctest's group, then KILL a minute later to what is left,
         as packaging/in-group.sh does;
  ctest  KILL to ctest alone; its tests, which go on, then ended as
         in-group.sh ends the group of a command that failed;
and, first, one where ctest runs a test to its end (wine-stop runs); each in
both places Wine keeps its server folder: /run/user/UID/wine, and
TMPDIR/wine-XXXXXX where /run/user/UID is missing (Debian's Wine), each given
to ctest by a folder of this check's own mounted on /run/user in a mount
namespace of its own, so that the machine's /run/user is untouched (where the
machine has none, Wine cannot use it, and the rows of TMPDIR alone are run).
ctest is reaped only once its group is gone, so that the group's id is never
another's when it is signalled.
BUILD is a configured Windows build folder (its tests run under Wine, in
tests/wine-session.sh's session), built; without it a small one (the
MinGW-w64 toolchain, static) is made in a temporary folder and removed at the
end. Whatever ends the check (INT, TERM and HUP exit 128 + the signal's
number), ctest's group is ended, the session of a row that failed too, and
the folders are removed. Needs no root: an ordinary user makes each mount
namespace in a user namespace of its own (bound_run_user). Needs wine64,
MinGW-w64, ctest and Ninja.
"""
import ctypes
import fnmatch
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLONE_NEWNS, CLONE_NEWUSER = 0x20000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
UID = os.geteuid()


class Failed(Exception):
    pass


def say(text):
    print(text, flush=True)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def bound_run_user(runtime):
    """What a child runs before ctest or Wine: a mount namespace of its own,
    no mount event shared with the machine's, and there the folder runtime
    on /run/user, where the machine has one. An ordinary user makes it in a
    user namespace of its own, where it is root (only root binds), and then
    enters one nested in it where its uid and gid are its own again; where
    the machine has no /run/user, it needs none."""
    def enter():
        libc = ctypes.CDLL(None, use_errno=True)
        uid, gid = os.getuid(), os.getgid()
        if uid != 0:
            if not os.path.isdir("/run/user"):
                return
            if libc.unshare(CLONE_NEWUSER):
                raise OSError(ctypes.get_errno(), "a user namespace")
            write("/proc/self/setgroups", "deny")
            write("/proc/self/uid_map", f"0 {uid} 1")
            write("/proc/self/gid_map", f"0 {gid} 1")
        if libc.unshare(CLONE_NEWNS) or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None):
            raise OSError(ctypes.get_errno(), "a mount namespace")
        if os.path.isdir("/run/user") and libc.mount(runtime.encode(), b"/run/user", None, MS_BIND, None):
            raise OSError(ctypes.get_errno(), "mount --bind %s /run/user" % runtime)
        if uid != 0:
            if libc.unshare(CLONE_NEWUSER):
                raise OSError(ctypes.get_errno(), "a nested user namespace")
            write("/proc/self/uid_map", f"{uid} 0 1")
            write("/proc/self/gid_map", f"{gid} 0 1")
    return enter


class Check:
    def __init__(self, work):
        self.work = work
        self.ctest = None    # the Popen of the ctest running, not reaped before its group is gone
        self.prefix = None
        self.runtime = None  # the /run/user of the row running

    # The processes whose environment has WINEPREFIX=prefix: "PID COMMAND".
    def of_prefix(self):
        wanted = b"WINEPREFIX=" + os.fsencode(self.prefix)
        found = []
        for pid in sorted(procs.pids()):
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    if wanted not in f.read().split(b"\0"):
                        continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    args = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            found.append("%d %s" % (pid, args[:100]))
        return found

    def nothing_of_prefix(self):
        return not self.of_prefix()

    def wineserver_up(self):
        for line in self.of_prefix():
            fields = line.split()
            if len(fields) > 1 and "wineserver" in fields[1]:
                try:
                    self.server_cwd = os.readlink("/proc/%s/cwd" % fields[0])
                except OSError:
                    return False
                return True
        return False

    def session_up(self):
        log = read(self.log)
        return (os.path.exists(os.path.join(self.server_folder, "socket"))
                and re.search(r"wine-start .*Passed", log) is not None
                and re.search(r"Start .*\.test_", log) is not None)

    def end_ctest(self):
        """Ends what is left of ctest's group: TERM, KILL to what is left a
        minute later (again each tenth of a second, until none is left);
        then ctest is reaped."""
        if self.ctest is None:
            return
        group = self.ctest.pid
        try:
            os.killpg(group, signal.SIGTERM)
        except OSError:
            pass
        limit = time.monotonic() + 60
        while procs.of_group(group) and time.monotonic() < limit:
            time.sleep(0.1)
        while procs.of_group(group):
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
            time.sleep(0.1)
        self.ctest.wait()
        self.ctest = None

    def start_ctest(self, tmp, *args):
        with open(self.log, "wb") as log:
            self.ctest = subprocess.Popen(["ctest", "--test-dir", self.build, *args],
                                          env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                          preexec_fn=bound_run_user(self.runtime))

    def row_folders(self, name, place):
        """The /run/user and TMPDIR of row name in place, made 0700."""
        self.runtime = os.path.join(self.work, name)
        tmp = self.runtime + ".tmp"
        os.mkdir(self.runtime, 0o700)
        os.mkdir(tmp, 0o700)
        if place != "tmp":
            os.mkdir(os.path.join(self.runtime, str(UID)), 0o700)
        if not within(60, self.nothing_of_prefix):
            raise Failed("before %s: Wine of %s still there: %s" % (name.replace("-", "/", 1), self.prefix,
                                                                   "\n".join(self.of_prefix())))
        self.log = os.path.join(self.work, name + ".log")
        return tmp

    def nothing_left(self, row, tmp):
        """Fails where anything of the session of row, whose TMPDIR was tmp,
        is left a minute after ctest was stopped: a process of the prefix,
        or a server folder of it (server-DEV-INODE) in /run/user/UID/wine
        (the row's), in a wine-XXXXXX folder of TMPDIR, or in one of /tmp,
        where a test that runs the program with no TMPDIR has Wine look."""
        if not within(60, self.nothing_of_prefix):
            raise Failed("%s: 60 s after ctest was stopped, Wine of %s is still there:\n%s"
                         % (row, self.prefix, "\n".join(self.of_prefix())))
        st = os.stat(self.prefix)
        server = "server-%x-%x" % (st.st_dev, st.st_ino)
        left = []
        for folder in [os.path.join(self.runtime, str(UID), "wine")] + sorted(glob.glob("/tmp/wine-*")):
            if os.path.basename(folder) == server and os.path.lexists(folder):
                left.append(folder)
            # Wine's folder of another account in /tmp: not this session's.
            if os.path.isdir(folder) and os.stat(folder).st_uid == UID:
                left += [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n == server]
        left += [os.path.join(tmp, n) for n in sorted(os.listdir(tmp)) if fnmatch.fnmatch(n, "wine-*")]
        if left:
            raise Failed("%s: Wine's folders are still there: %s" % (row, " ".join(left)))

    def passed(self, place):
        """Row passed: ctest runs the one test of an empty environment to its
        end."""
        row = "passed/" + place
        tmp = self.row_folders("passed-" + place, place)
        self.start_ctest(tmp, "-R", r"^Surroundings\.test_empty_environment$")
        ended = os.waitid(os.P_PID, self.ctest.pid, os.WEXITED | os.WNOWAIT)
        if ended.si_code != os.CLD_EXITED or ended.si_status != 0:
            raise Failed("%s: ctest failed: %s" % (row, read(self.log)))
        self.end_ctest()
        if not re.search(r"^100% tests passed, 0 tests failed out of 3$", read(self.log), re.M):
            raise Failed("%s: not 3 tests passed: %s" % (row, read(self.log)))
        self.nothing_left(row, tmp)
        say("%s: wine-start, the test of an empty environment and wine-stop passed, nothing of the session "
            "left" % row)
        self.runtime = None

    def row(self, how, place):
        """Row how (group or ctest), Wine's server folder in place (run-user
        or tmp)."""
        row = "%s/%s" % (how, place)
        tmp = self.row_folders("%s-%s" % (how, place), place)
        self.server_folder = None
        self.start_ctest(tmp, "-j4")
        # The server folder of this session: the wineserver's working
        # folder, as this check sees it.
        if not within(300, self.wineserver_up):
            raise Failed("%s: no wineserver of %s in 300 s: %s" % (row, self.prefix, read(self.log)))
        self.server_folder = self.server_cwd
        if place != "tmp":
            below = self.server_folder
            self.server_folder = self.runtime + "/" + (below[len("/run/user/"):] if below.startswith("/run/user/")
                                                       else below)
        if not (fnmatch.fnmatchcase(self.server_folder, "%s/%d/wine/server-*" % (self.runtime, UID))
                or fnmatch.fnmatchcase(self.server_folder, "%s/wine-*/server-*" % tmp)):
            raise Failed("%s: the wineserver of %s works in %s, not in %s" % (row, self.prefix, self.server_folder,
                                                                           place))
        if not within(300, self.session_up):
            raise Failed("%s: no session up in 300 s (no %s/socket, or no test started): %s"
                         % (row, self.server_folder, read(self.log)))
        time.sleep(1)
        say("%s: up, in %s; of %s:" % (row, self.server_folder, self.prefix))
        for line in self.of_prefix():
            say("  " + line)
        if how == "ctest":
            # ctest alone, not yet reaped: its pid is still its own.
            os.kill(self.ctest.pid, signal.SIGKILL)
        self.end_ctest()
        self.nothing_left(row, tmp)
        if os.path.lexists(self.server_folder):
            listing = subprocess.run(["ls", "-la", self.server_folder], stdout=subprocess.PIPE, text=True).stdout
            raise Failed("%s: %s is still there: %s" % (row, self.server_folder, listing))
        say("%s: nothing of the session left (no process of %s, no %s)" % (row, self.prefix, self.server_folder))
        self.runtime = None

    def configure(self, given):
        if given is not None:
            try:
                self.build = os.path.realpath(given, strict=True)
            except OSError:
                raise Failed("%s: no such build folder" % given)
            if not os.path.isfile(os.path.join(self.build, "CMakeCache.txt")):
                raise Failed("%s: no CMakeCache.txt, not a configured build folder" % self.build)
            try:
                testfile = read(os.path.join(self.build, "tests/CTestTestfile.cmake"))
            except OSError:
                testfile = ""
            if "wine-session.sh" not in testfile:
                raise Failed("%s: not a Windows build whose tests run under Wine (no wine-start in its "
                             "tests/CTestTestfile.cmake)" % self.build)
        else:
            self.build = os.path.join(self.work, "build")
            say("### a Windows build, in %s" % self.build)
            for what, command in (
                    ("configure", ["cmake", "-S", ".", "-B", self.build, "-G", "Ninja",
                                   "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/mingw-w64-x86_64.cmake" % TOP,
                                   "-DCMAKE_BUILD_TYPE=Release", "-DSEGUNDOS_STATIC=ON"]),
                    ("build", ["cmake", "--build", self.build])):
                log = os.path.join(self.work, what + ".log")
                with open(log, "wb") as f:
                    status = procs.run_group(command, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
                if status != 0:
                    sys.stderr.write(read(log))
                    raise Failed("the Windows build does not %s" % what)
        found = re.search(r'WINEPREFIX=([^";]*)', read(os.path.join(self.build, "tests/CTestTestfile.cmake")))
        if not found or not found.group(1):
            raise Failed("%s/tests/CTestTestfile.cmake: no test with a WINEPREFIX" % self.build)
        self.prefix = found.group(1)

    def cleanup(self):
        """ctest's group ended, the session of a row that failed too, where
        that row's Wine looks."""
        self.end_ctest()
        if self.runtime is not None and self.prefix and os.path.isdir(self.prefix):
            env = dict(os.environ, TMPDIR=self.runtime + ".tmp", WINEPREFIX=self.prefix)
            try:
                subprocess.run(["timeout", "30", "/usr/lib/wine/wineserver", "-k"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=bound_run_user(self.runtime))
            except (OSError, subprocess.SubprocessError):
                pass


def within(seconds, ready):
    """Waits up to seconds for ready() to be true; whether it is."""
    limit = time.monotonic() + seconds
    while not ready():
        if time.monotonic() >= limit:
            return False
        time.sleep(0.2)
    return True


def main(argv):
    started = time.monotonic()
    os.chdir(TOP)
    if len(argv) > 2:
        print("usage: .ci/signals/wine-session-end.py [BUILD]", file=sys.stderr)
        return 2
    # Without /run/user, Wine has no such place on this machine: only TMPDIR's.
    places = ["run-user", "tmp"] if os.path.isdir("/run/user") else ["tmp"]
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    check = Check(work)
    status = 1
    try:
        check.configure(argv[1] if len(argv) == 2 else None)
        if "run-user" not in places:
            say("wine-session-end.py: this machine has no /run/user, where Wine would keep its server folder: "
                "the rows of TMPDIR alone")
        for place in places:
            check.passed(place)
            for how in "group", "ctest":
                check.row(how, place)
        say("wine-session-end.py: a ctest stopped in the Windows tests leaves no Wine process or folder, in %d s"
            % (time.monotonic() - started))
        status = 0
    except Failed as failure:
        print("wine-session-end.py: %s" % failure, file=sys.stderr)
    finally:
        check.cleanup()
        # The mounts of the rows are gone with their namespaces; a folder
        # still busy would say so here.
        try:
            shutil.rmtree(work)
        except OSError as error:
            print("wine-session-end.py: %s: %s" % (work, error), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

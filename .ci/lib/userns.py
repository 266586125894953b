#!/usr/bin/python3
"""userns.py: user namespaces over a range of 65536 ids that no account of
this machine has, for the checks that need ids other than the caller's
(.ci/fresh/fresh.py imports it; shell checks run it):

    userns.py uid N            the id of this machine that id N of the
                               namespace is, and its group's: "UID GID"
    userns.py run N COMMAND... COMMAND as id N (uid and gid, no other
                               group) of a user namespace of its own; exits
                               COMMAND's status (128 + the signal where one
                               ended it)

The range: for an ordinary user, its first subordinate range of /etc/subuid
and /etc/subgid, which must hold 65536 ids or more (uidmap's newuidmap and
newgidmap map it), the user's own ids then 65536 in the namespace; for root,
65536 ids past every range of those two files, past the ids useradd hands
out (SUB_UID_MAX, SUB_GID_MAX of /etc/login.defs) and past every account and
group, which it maps itself (newuidmap would refuse it them). Id 0 of the
namespace is the first of the range: never this machine's 0, nor the
caller. Nothing of this machine is changed; a file a
command there makes is owned, here, by an id of the range. Exits 2 where
the range is missing.
"""
import ctypes
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import sys

RANGE = 65536
CLONE_NEWUSER = 0x10000000
PR_SET_PDEATHSIG = 1


class NoRange(Exception):
    """No range of ids to map: the message says why."""


def subordinate(path, user, uid):
    """The first range of path (/etc/subuid, /etc/subgid) of user: (start, count)."""
    try:
        lines = pathlib.Path(path).read_text().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        fields = line.strip().split(":")
        if len(fields) == 3 and fields[0] in (user, str(uid)):
            return int(fields[1]), int(fields[2])
    return None


# Where no line of login.defs says otherwise, useradd hands out subordinate
# ranges up to this id.
SUB_ID_MAX = 600100000


def unused_range():
    """For root: the first id past every range of /etc/subuid and
    /etc/subgid, past login.defs' SUB_UID_MAX and SUB_GID_MAX (where useradd
    hands ranges out, so that a user added while a run goes gets none of its
    ids) and past every id of /etc/passwd and /etc/group."""
    taken = [SUB_ID_MAX]

    def lines(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                return file.read().splitlines()
        except OSError:
            return []
    for path in ("/etc/subuid", "/etc/subgid"):
        for line in lines(path):
            fields = line.split(":")
            if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit() and int(fields[2]) > 0:
                taken.append(int(fields[1]) + int(fields[2]) - 1)
    for path in ("/etc/passwd", "/etc/group"):
        for line in lines(path):
            fields = line.split(":")
            if len(fields) > 2 and fields[2].isdigit():
                taken.append(int(fields[2]))
    for line in lines("/etc/login.defs"):
        fields = line.split()
        if len(fields) >= 2 and fields[0] in ("SUB_UID_MAX", "SUB_GID_MAX") and fields[1].isdigit():
            taken.append(int(fields[1]))
    return max(taken) + 1


class Ids:
    """How a user namespace maps its ids onto this machine's: id 0 there is
    uid here, its group gid."""

    def __init__(self, name="userns.py"):
        self.root = os.geteuid() == 0
        if self.root:
            start = unused_range()
            self.uid = self.gid = start
            self.uid_map = f"0 {start} {RANGE}\n"
            self.gid_map = f"0 {start} {RANGE}\n"
            return
        uid, gid = os.getuid(), os.getgid()
        user = pwd.getpwuid(uid).pw_name
        subuid = subordinate("/etc/subuid", user, uid)
        subgid = subordinate("/etc/subgid", user, uid)
        if not subuid or not subgid or subuid[1] < RANGE or subgid[1] < RANGE:
            raise NoRange(f"{name}: {user} needs {RANGE} subordinate ids or more in /etc/subuid"
                          f" and /etc/subgid (found {subuid} and {subgid})")
        for tool in ("newuidmap", "newgidmap"):
            if not shutil.which(tool):
                raise NoRange(f"{name}: no {tool} (package uidmap)")
        self.uid, self.gid = subuid[0], subgid[0]
        self.newuidmap = ["0", str(subuid[0]), str(RANGE), str(RANGE), str(uid), "1"]
        self.newgidmap = ["0", str(subgid[0]), str(RANGE), str(RANGE), str(gid), "1"]

    def describe(self):
        if self.root:
            return f"root of each system is {self.uid} here (an unused range of {RANGE}), not 0"
        return f"root of each system is {self.uid} here (this user's subordinate range), not 0"

    def map(self, pid):
        """Maps the ids of the user namespace of process pid."""
        if self.root:
            pathlib.Path(f"/proc/{pid}/uid_map").write_text(self.uid_map)
            pathlib.Path(f"/proc/{pid}/gid_map").write_text(self.gid_map)
            return
        subprocess.run(["newuidmap", str(pid), *self.newuidmap], check=True)
        subprocess.run(["newgidmap", str(pid), *self.newgidmap], check=True)


def enter(ready, go, name, uid=0):
    """The child's side: a user namespace of its own, whose ids the parent
    maps once ready gets a byte, then the ids uid of it (uid and gid, no
    other group) once go gets "g". Exits where it cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        error = ctypes.get_errno()
        sys.exit(f"{name}: unshare(CLONE_NEWUSER): {os.strerror(error)}")
    os.write(ready, b"u")
    os.close(ready)
    if os.read(go, 1) != b"g":
        sys.exit(f"{name}: the user namespace was not mapped")
    os.close(go)
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    return libc


def in_user_namespace(ready, go, argv):
    """fresh.py's child (fresh.py --in-user-namespace): a user namespace of
    its own, mapped by the parent, then argv as its root."""
    libc = enter(ready, go, "fresh.py")
    # Cleared by the change of ids above: set again, so that what this
    # becomes is KILLed where the runner is.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() == 1:
        sys.exit("fresh.py: the runner is gone")
    os.execvp(argv[0], argv)


def run(ids, uid, argv):
    """argv as id uid of a user namespace of its own that ids maps; its
    exit status, 128 + the signal where one ended it."""
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(ready_r)
            os.close(go_w)
            enter(ready_w, go_r, "userns.py", uid)
            os.execvp(argv[0], argv)
        except SystemExit as stop:
            print(stop, file=sys.stderr)
        except OSError as error:
            print(f"userns.py: {argv[0]}: {error.strerror}", file=sys.stderr)
        finally:
            os._exit(127)
    os.close(ready_w)
    os.close(go_r)
    try:
        if os.read(ready_r, 1) == b"u":
            ids.map(child)
            os.write(go_w, b"g")
    finally:
        os.close(ready_r)
        os.close(go_w)
        status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    return 128 - status if status < 0 else status


def main(argv):
    usage = "usage: .ci/lib/userns.py uid N | run N COMMAND [ARG...]"
    if len(argv) < 3 or not argv[2].isdigit() or int(argv[2]) >= RANGE or \
            (argv[1], len(argv) > 3) not in (("uid", False), ("run", True)):
        print(usage, file=sys.stderr)
        return 2
    try:
        ids = Ids()
    except NoRange as missing:
        print(missing, file=sys.stderr)
        return 2
    number = int(argv[2])
    if argv[1] == "uid":
        print(ids.uid + number, ids.gid + number)
        return 0
    return run(ids, number, argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

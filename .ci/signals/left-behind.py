#!/usr/bin/python3
"""left-behind.py COMMAND [ARG...]: runs COMMAND, a step of CI, and fails
where it leaves behind a gpg socket folder (/run/user/UID/gnupg/d.*: that
of a GNUPGHOME other than the user's own), a Wine server folder
(/run/user/UID/wine/server-*), or a process still running once it has
ended. COMMAND runs in a mount namespace of its own, /run/user there (where
the machine has one) a folder of this check's own that holds UID, where gpg
and Wine keep their folders: what another run on this machine makes is not
seen, and this one leaves the machine's /run/user as it was. Root makes
that namespace itself; an ordinary user makes it, where the machine has
/run/user, in a user namespace of its own where its uid and gid are mapped
each to itself (COMMAND keeps its ids, files their owners), and so is its
subordinate range where it has one (newuidmap and newgidmap map them);
COMMAND then has CAP_SETUID and CAP_SETGID there (ambient), which a user
namespace it makes needs to be mapped, as the kernel ignores newuidmap's
setuid bit there (.ci/fresh/fresh.py maps the subordinate range so); without a
subordinate range its own ids alone are mapped, and COMMAND can make no
such namespace. A
process left is one of that namespace, or one below this check (it is
their subreaper: what COMMAND started and sent to the background is
reparented to it); each is named, then TERMed, KILLed 5 s later
(.ci/lib/procs.py), and the folder removed. The GNUPGHOME COMMAND is given, the
caller's, is ended (.ci/release/gnupg-end.py) after COMMAND, as the caller ends it:
what is left of it is not COMMAND's. The exit status is COMMAND's where it
fails; otherwise 1 where anything was left, else 0. INT, TERM or HUP, as to
a shell running COMMAND, is acted on once COMMAND has ended: this then
exits 128 + the signal's number, once it has ended what is left.
Where the machine has no /run/user, gpg keeps its sockets in each home and
Wine its server folder in TMPDIR, which the steps remove with them: only
the processes are then looked for, and an ordinary user's COMMAND runs in
no namespace of this check's. Needs no root.
"""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs
import userns

CLONE_NEWNS, CLONE_NEWUSER = 0x20000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
PR_SET_CHILD_SUBREAPER = 36
PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE = 47, 2
CAP_SETGID, CAP_SETUID = 6, 7
CAPABILITY_VERSION_3 = 0x20080522
here = os.path.dirname(os.path.abspath(__file__))


def own_ids(uid, gid):
    """In a user namespace just made: this process's uid and gid, as they
    were before (in it, they are the overflow id until mapped), mapped each
    to itself (an ordinary user may map its own ids alone, once setgroups is
    denied)."""
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/uid_map", "w") as f:
        f.write("%d %d 1\n" % (uid, uid))
    with open("/proc/self/gid_map", "w") as f:
        f.write("%d %d 1\n" % (gid, gid))


def mappers(uid, gid):
    """For an ordinary user with a subordinate range: newuidmap's and
    newgidmap's arguments (but the pid) that map its own ids and that range,
    each to itself; None where it has none."""
    user = pwd.getpwuid(uid).pw_name
    subuid = userns.subordinate("/etc/subuid", user, uid)
    subgid = userns.subordinate("/etc/subgid", user, uid)
    if not subuid or not subgid or not shutil.which("newuidmap") or not shutil.which("newgidmap"):
        return None
    return (["newuidmap", "%d" % uid, "%d" % uid, "1", "%d" % subuid[0], "%d" % subuid[0], "%d" % subuid[1]],
            ["newgidmap", "%d" % gid, "%d" % gid, "1", "%d" % subgid[0], "%d" % subgid[0], "%d" % subgid[1]])


def keep_setid(libc):
    """CAP_SETUID and CAP_SETGID, which this process has in its user
    namespace, made ambient: COMMAND keeps them there, to map the ids of a
    user namespace it makes itself, as newuidmap does (whose setuid bit the
    kernel ignores in this namespace)."""
    header = (ctypes.c_uint32 * 2)(CAPABILITY_VERSION_3, 0)
    data = (ctypes.c_uint32 * 6)()
    if libc.capget(header, data):
        raise OSError(ctypes.get_errno(), "capget")
    data[2] |= (1 << CAP_SETGID) | (1 << CAP_SETUID)
    if libc.capset(header, data):
        raise OSError(ctypes.get_errno(), "capset")
    for cap in CAP_SETGID, CAP_SETUID:
        if libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0):
            raise OSError(ctypes.get_errno(), "PR_CAP_AMBIENT_RAISE")


def in_namespace(runtime, command, namespaced, mapped):
    """In a child: where namespaced, a mount namespace of its own (in a user
    namespace of its own, for an ordinary user), no mount event shared with
    the machine's, /run/user there the folder runtime, its name written to
    runtime/namespace; then COMMAND run, then the GNUPGHOME ended. Exits
    COMMAND's status, or the failed step's."""
    libc = ctypes.CDLL(None, use_errno=True)
    for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
        signal.signal(number, signal.SIG_DFL)
    if namespaced:
        flags = CLONE_NEWNS if os.geteuid() == 0 else CLONE_NEWUSER | CLONE_NEWNS
        uid, gid = os.geteuid(), os.getegid()
        if libc.unshare(flags):
            print("left-behind.py: a mount namespace: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
            return 1
        if mapped:
            # The parent maps this namespace's ids, then says go.
            ready, go = mapped
            os.write(ready, b"u")
            if os.read(go, 1) != b"g":
                print("left-behind.py: the user namespace was not mapped", file=sys.stderr)
                return 1
            keep_setid(libc)
        elif flags & CLONE_NEWUSER:
            own_ids(uid, gid)
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None):
            print("left-behind.py: a mount namespace: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
            return 1
        if os.path.isdir("/run/user") and libc.mount(runtime.encode(), b"/run/user", None, MS_BIND, None):
            print("left-behind.py: mount --bind %s /run/user: %s" % (runtime, os.strerror(ctypes.get_errno())),
                  file=sys.stderr)
            return 32
        with open(os.path.join(runtime, "namespace"), "w") as f:
            f.write(os.readlink("/proc/self/ns/mnt") + "\n")
    try:
        status = subprocess.run(command, close_fds=False).returncode
    except OSError as error:
        print("left-behind.py: cannot run %s: %s" % (command[0], error.strerror), file=sys.stderr)
        status = 127 if isinstance(error, FileNotFoundError) else 126
    if status < 0:
        status = 128 - status
    if os.environ.get("GNUPGHOME"):
        subprocess.run([os.path.join(here, "..", "release", "gnupg-end.py"), os.environ["GNUPGHOME"]], close_fds=False)
    return status


def line(process):
    """How a process left is named: "PID START COMMAND", COMMAND cut at 120."""
    try:
        with open("/proc/%d/cmdline" % process.pid, "rb") as f:
            args = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        args = ""
    return "%d %s %s" % (process.pid, process.start, args[:120])


def main(argv, runtime, state):
    command = argv[1:]
    uid = os.geteuid()
    os.mkdir(os.path.join(runtime, str(uid)), 0o700)
    namespaced = uid == 0 or os.path.isdir("/run/user")
    maps = mappers(uid, os.getegid()) if namespaced and uid != 0 else None
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.close(ready_r)
            os.close(go_w)
            status = in_namespace(runtime, command, namespaced, (ready_w, go_r) if maps else None)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(ready_w)
    os.close(go_r)
    try:
        if maps and os.read(ready_r, 1) == b"u":
            for mapper in maps:
                subprocess.run([mapper[0], "%d" % child, *mapper[1:]], check=True)
            os.write(go_w, b"g")
    finally:
        os.close(ready_r)
        os.close(go_w)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    status = 128 - status if status < 0 else status
    try:
        with open(os.path.join(runtime, "namespace")) as f:
            state["namespace"] = f.read().strip()
    except OSError:
        pass
    if state["caught"]:
        return 128 + state["caught"]
    state["caught"] = None
    shown = " ".join(command)
    found = False
    folders = os.path.join(runtime, str(uid))
    for kind, start in ("gnupg", "d."), ("wine", "server-"):
        try:
            names = sorted(n for n in os.listdir(os.path.join(folders, kind)) if n.startswith(start))
        except OSError:
            names = []
        for name in names:
            folder = os.path.join(folders, kind, name)
            inside = []
            for root, dirs, files in os.walk(folder):
                dirs.sort()
                inside += [os.path.relpath(os.path.join(root, n), folder) for n in sorted(dirs + files)]
            print("left-behind.py: %s left /run/user/%d/%s/%s: %s" % (shown, uid, kind, name, " ".join(inside)),
                  file=sys.stderr)
            found = True
    for process in of_namespace(state):
        print("left-behind.py: %s left running: %s" % (shown, line(process)), file=sys.stderr)
        found = True
    if status != 0:
        return status
    if found:
        return 1
    print("left-behind.py: %s left no gpg socket folder, Wine server folder or process" % shown)
    return 0


def of_namespace(state):
    """The processes left: those of the namespace, and those below this
    check, which COMMAND started (zombies left out)."""
    found = procs.of_namespace(state["namespace"]) if state.get("namespace") else []
    pids = {p.pid for p in found}
    found += [p for p in procs.below(os.getpid()) if p.state not in "ZX" and p.pid not in pids]
    return found


def reap():
    """Reaps the processes left that have ended (this is their subreaper)."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: .ci/signals/left-behind.py COMMAND [ARG...]", file=sys.stderr)
        sys.exit(2)
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0):
        print("left-behind.py: PR_SET_CHILD_SUBREAPER: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(2)
    # A signal while COMMAND runs is kept until it has ended (caught), as a
    # shell does; after that, it ends this at once.
    state = {"caught": 0}

    def caught(number, frame):
        if state["caught"] is None:
            sys.exit(128 + number)
        state["caught"] = state["caught"] or number

    for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
        signal.signal(number, caught)
    runtime = tempfile.mkdtemp()
    status = 1
    try:
        status = main(sys.argv, runtime, state)
    finally:
        state["caught"] = 0
        procs.end(lambda: of_namespace(state), grace=5, kill_for=1, each_poll=reap)
        shutil.rmtree(runtime, ignore_errors=True)
    sys.exit(status)

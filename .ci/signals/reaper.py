"""reaper.py OUT COMMAND [ARG...]: the child subreaper of
.ci/signals/interrupt.py.

Runs COMMAND in a new session and writes its pid (so its session's id) to
OUT.pid; every process COMMAND starts, even one that leaves its session,
stays below this one. When COMMAND ends, it waits two seconds, lists in
OUT.left every process still below it ("pid uid sid comm"), KILLs them
(again every half second, for up to ten seconds), and writes COMMAND's exit
status (128 + the signal that ended it) to OUT.status. INT, TERM, HUP and
QUIT are ignored here: they are COMMAND's.
"""
import ctypes
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

out, command = sys.argv[1], sys.argv[2:]
caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0):  # PR_SET_CHILD_SUBREAPER
    sys.exit("reaper.py: prctl(PR_SET_CHILD_SUBREAPER) failed")
pid = os.fork()
if pid == 0:
    try:
        os.setsid()
        # A background job of a script starts with INT ignored, which its
        # own children would inherit: the script gets them as a shell does.
        for s in caught + (signal.SIGPIPE,):
            signal.signal(s, signal.SIG_DFL)
        os.execvp(command[0], command)
    finally:
        os._exit(127)
for s in caught:
    signal.signal(s, signal.SIG_IGN)


def write(suffix, text):
    """OUT.suffix, whole or not at all."""
    with open(out + suffix + ".new", "w") as f:
        f.write(text)
    os.rename(out + suffix + ".new", out + suffix)


write(".pid", "%d\n" % pid)
# Every process left to it is reaped as it ends, as init would: a zombie
# would still count as a member of its process group.
while True:
    ended, status = os.waitpid(-1, 0)
    if ended == pid:
        break
status = os.waitstatus_to_exitcode(status)
status = 128 - status if status < 0 else status
time.sleep(2)


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def left():
    return [p for p in procs.below(os.getpid()) if p.state not in "ZX"]


reap()
with open(out + ".left", "w") as f:
    for p in left():
        f.write("%d %s %d %s\n" % (p.pid, procs.uid(p.pid), p.session, p.comm.replace(" ", "_")))
procs.end(left, grace=0, kill_for=10, poll=0.5, each_poll=reap)
write(".status", "%d\n" % status)

"""procs.py: what the checks know of the processes of this machine, read
from /proc, and how they end them and end on a signal, for the Python
checks that import it (`grep -rl 'import procs' .ci` lists them).

A process is named by its pid and its start time together (field 22 of
/proc/PID/stat, in clock ticks since boot): the kernel gives the pid of a
process that has ended to the next one it makes, and only the start time
tells the two apart. So a process listed here is signalled only while it is
still the one listed.
"""
import os
import signal
import subprocess
import sys
import time
from collections import namedtuple

# The fields of /proc/PID/stat a check reads; comm is the name, which may
# hold spaces and parentheses: the fields are those after its last ")".
Process = namedtuple("Process", "pid comm state ppid pgrp session start")


def stat(pid):
    """The Process of pid, or None where there is none (a zombie is one)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return Process(pid, text[text.index("(") + 1:text.rindex(")")], fields[0],
                   int(fields[1]), int(fields[2]), int(fields[3]), fields[19])


def start_time(pid):
    """The start time of pid, or None where it has ended (gone, or a
    zombie its parent has not yet reaped)."""
    process = stat(pid)
    if process is None or process.state in "ZX":
        return None
    return process.start


def running(process):
    """Whether the process listed still runs, the same that was listed."""
    return start_time(process.pid) == process.start


def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def processes():
    """Every process of the machine, zombies too."""
    return [p for p in map(stat, pids()) if p is not None]


def uid(pid):
    """The real uid of pid, as text, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    return line.split()[1]
    except OSError:
        pass
    return None


def cmdline(pid):
    """The arguments of pid, a space between two; "" where it has none."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def below(top, listed=None):
    """The processes below top, each after its parent."""
    children = {}
    for process in processes() if listed is None else listed:
        children.setdefault(process.ppid, []).append(process)
    found, todo = [], [top]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child.pid)
    return found


def namespace(pid, kind="mnt"):
    """The namespace of kind pid is in ("mnt:[4026531841]"), or None."""
    try:
        return os.readlink("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None


def of_namespace(link, kind="mnt"):
    """The processes that run in the namespace link (as namespace() gives
    it), zombies left out."""
    return [p for p in processes() if p.state not in "ZX" and namespace(p.pid, kind) == link]


def signal_listed(listed, number):
    """Sends signal number to each process listed that is still the one
    listed."""
    for process in listed:
        if running(process):
            try:
                os.kill(process.pid, number)
            except OSError:
                pass


def end(listing, grace, kill_for, poll=0.1, each_poll=None):
    """Ends the processes listing() gives: TERM to each, KILL to those still
    listed after grace seconds, again at each poll for kill_for seconds (a
    process that forks outlives one KILL); each_poll() runs before each
    listing (a subreaper reaps there). Returns what is still listed."""
    left = listing()
    if left and grace > 0:
        signal_listed(left, signal.SIGTERM)
        limit = time.monotonic() + grace
        while left and time.monotonic() < limit:
            time.sleep(poll)
            if each_poll:
                each_poll()
            left = listing()
    limit = time.monotonic() + kill_for
    while left and time.monotonic() < limit:
        signal_listed(left, signal.SIGKILL)
        time.sleep(poll)
        if each_poll:
            each_poll()
        left = listing()
    return left


def exit_on_signals():
    """INT, TERM and HUP end this Python program as they end a shell script
    that traps EXIT: its clean-up runs (finally), and it exits 128 + the
    signal's number."""
    for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
        signal.signal(number, lambda number, frame: sys.exit(128 + number))


def of_group(pgrp):
    """The processes of process group pgrp, zombies left out."""
    return [p for p in processes() if p.pgrp == pgrp and p.state not in "ZX"]


def run_group(command, grace=5, kill_for=5, **popen):
    """Runs command (subprocess.Popen's popen too) in a process group of its
    own, whose id is its pid, and returns its exit status as subprocess
    gives it (-N where signal N ended it). Once it has ended, or the wait
    for it is cut short (a signal that exit_on_signals() makes an exit),
    what is left of its group is ended (end(), grace and kill_for) before
    this returns or raises: command is reaped only then, so that the
    group's id cannot be given to another meanwhile."""
    process = subprocess.Popen(command, process_group=0, **popen)
    try:
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    finally:
        end(lambda: of_group(process.pid), grace, kill_for)
        process.wait()
    return process.returncode

def status_of(command, **kwargs):
    """The exit status of command (128 + N where signal N ended it). Where
    this is ended meanwhile (a signal), command is sent TERM (KILL 10 s
    later) and waited for, as a shell waits for its command before its trap
    runs: what it makes in the work folder is no longer being made when the
    clean-up removes it."""
    process = subprocess.Popen(command, **kwargs)
    try:
        status = process.wait()
    except BaseException:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        raise
    return 128 - status if status < 0 else status


def hold_signals():
    """From here on, INT, TERM and HUP are kept, not acted on, so that the
    clean-up runs to its end: the first one caught is in the list returned."""
    caught = []
    for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
        signal.signal(number, lambda number, frame: caught.append(number))
    return caught

# group-leader.py SCRIPT GRACE FDS COMMAND [ARG...]: the leader of one
# group of packaging/in-group.sh, whose header says why there is one.
#
# SCRIPT is the pid of the shell that started it, GRACE the seconds between
# TERM and KILL, FDS the script's descriptors it closes (a comma between
# two). Its fd 4 reads "end" (end the group, then write "ended") and
# "release" (exit); on fd 3 it writes "status N" once COMMAND has ended, and
# "ended". Its own status is COMMAND's.
import ctypes, errno, os, select, signal, sys, time

script, grace = int(sys.argv[1]), float(sys.argv[2])
command = sys.argv[4:]
for fd in filter(None, sys.argv[3].split(",")):
    try:
        os.close(int(fd))
    except OSError:
        pass
status_fd, control_fd = 3, 4
for fd in status_fd, control_fd:
    os.set_inheritable(fd, False)
kill_time = min(5.0, grace / 4)
inner = max(1.0, grace * 2 / 3 - kill_time)
name = " ".join(command)

def say(text):
    try:
        os.write(status_fd, text.encode() + b"\n")
    except OSError:
        pass

# The script is watched through a pidfd, taken while it is still the parent.
script_fd = os.pidfd_open(script)
gone = os.getppid() != script
try:
    os.setsid()
except PermissionError:
    # A process group leader (job control in the script): the child is not.
    if os.fork():
        os._exit(0)
    os.setsid()

# What the group leaves when it ends comes here, not to init, which may take
# its time to reap it: an ended process still counts as one of its group.
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0):  # PR_SET_CHILD_SUBREAPER
    sys.exit("in-group.sh: prctl(PR_SET_CHILD_SUBREAPER) failed")

# What COMMAND gets: TERM and HUP as this process got them, INT, QUIT, PIPE
# and XFSZ at their defaults.
inherited = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}
wake_r, wake_w = os.pipe()
os.set_blocking(wake_w, False)
signal.set_wakeup_fd(wake_w)
for s in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
    signal.signal(s, lambda number, frame: None)
signal.signal(signal.SIGQUIT, signal.SIG_IGN)
signal.signal(signal.SIGCHLD, lambda number, frame: None)

child = os.fork()
if child == 0:
    try:
        os.setpgid(0, 0)
        signal.set_wakeup_fd(-1)
        for s in signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGCHLD:
            signal.signal(s, signal.SIG_DFL)
        for s, handler in inherited.items():
            signal.signal(s, handler)
        os.execvpe(command[0], command, dict(os.environ, SEGUNDOS_GRACE=("%.3f" % inner).rstrip("0").rstrip(".")))
    except OSError as error:
        os.write(2, ("in-group.sh: cannot run %s: %s\n" % (command[0], error.strerror)).encode())
        os._exit(127 if error.errno == errno.ENOENT else 126)
    finally:
        os._exit(127)
try:
    os.setpgid(child, child)
except OSError:
    pass  # it has done so and run COMMAND already
child_fd = os.pidfd_open(child)

def ended():
    """COMMAND has ended: its status, with COMMAND left to reap."""
    got = os.waitid(os.P_PID, child, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    if got is None or got.si_pid == 0:
        return None
    return got.si_status if got.si_code == os.CLD_EXITED else 128 + got.si_status

def reap():
    """Reaps what came here, but COMMAND."""
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != child:
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                os.waitpid(int(entry), 0)

def left():
    """The processes of the group but COMMAND once it has ended, "pid (name)":
    an ended one is there until its parent reaps it."""
    reap()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == child and not (int(entry) == child and fields[0] in "ZX"):
            found.append("%s (%s%s)" % (entry, stat[stat.index("(") + 1:stat.rindex(")")],
                                        ", ended" if fields[0] in "ZX" else ""))
    return found

def end():
    """TERM to the group, KILL to what is left of it after the grace."""
    # COMMAND is not reaped: the group id is still this group.
    try:
        os.killpg(child, signal.SIGTERM)
    except ProcessLookupError:
        return
    limit = time.monotonic() + grace
    while left() and time.monotonic() < limit:
        time.sleep(0.05)
    limit = time.monotonic() + kill_time
    while left() and time.monotonic() < limit:
        try:
            os.killpg(child, signal.SIGKILL)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    still = left()
    if still:
        print("in-group.sh: %s: still there %g s after the first KILL to its group: %s"
              % (name, kill_time, ", ".join(still)), file=sys.stderr, flush=True)

status = None
pending = b""
while True:
    watched = [control_fd, script_fd, wake_r] + ([child_fd] if status is None else [])
    ready = select.select(watched, [], [])[0]
    if status is None and child_fd in ready:
        status = ended()
        if status is not None:
            say("status %d" % status)
    if wake_r in ready:
        if set(os.read(wake_r, 64)) - {signal.SIGCHLD}:
            gone = True
        reap()
    if script_fd in ready:
        gone = True
    if control_fd in ready:
        pending += os.read(control_fd, 512)
    lines = pending.split(b"\n")
    pending = lines.pop()
    if b"end" in lines:
        end()
        say("ended")
    if gone:
        end()
    if gone or b"release" in lines:
        break
# COMMAND is reaped where it has ended; one that KILL could not end is left
# to init.
if status is None:
    status = ended()
if status is not None:
    os.waitpid(child, 0)
sys.exit(1 if status is None else status)

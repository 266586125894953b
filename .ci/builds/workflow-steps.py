#!/usr/bin/python3
"""workflow-steps.py: packaging/workflow.sh on a small CMake project of its
own (.ci/builds/workflow-fixture, its presets a workflow of each step for a
test that passes, one that fails and one that waits, wait.sh), copied into
a scratch folder with this tree's workflow.sh, preset-steps.py, in-group.sh
and group-leader.py, one row of the table WORKFLOW below a run: a workflow
that passes, one whose test fails, ctest killed alone (TERM, KILL) while a
test runs, INT, TERM or HUP sent to the script, a ctest that exits 0 with no
summary (the fixture's fake/ctest first in PATH). Each run must end with its
status and its last line on standard error, print its steps, and leave no
process of its test behind. Then in-group.sh's background groups, in a
script that starts two (one that waits, one that exits 3 at once) and waits
for the second (the fixture's background.sh): the status and output it
gets, and where the script fails, gets TERM, or its group INT, that the one
waiting is ended, with what it printed shown (the table BACKGROUND). Then
what in-group.sh signals, each case a script of the fixture's:
  - a pid used again (reuse.sh): in a PID namespace of its own (unshare, in
    a user namespace of its own where the caller is root, which may then
    steer the pids of that namespace: this needs no root; this script, with
    --in-namespace, is its pid 1), a background group ends at once; the
    next pid the kernel gives is steered to its command's (ns_last_pid) and
    a stranger started (this script with --stranger), which records each
    TERM it gets; end_group must send it none;
  - a group whose process ignores TERM and keeps forking (forks.sh,
    forks-group.sh), with a grace of four seconds (SEGUNDOS_GRACE; the
    KILLs then go on for a quarter of it): end_group must end all of it
    within 15 seconds, and say nothing;
  - a script in the group of another (outer.sh, inner.sh), whose trap ends a
    group of its own that ignores TERM (deaf.sh), then takes half a second
    more to clean up: TERM to the outer one, with a grace of 3 seconds, must
    leave the inner one's clean-up done and no process of the inner group.
Each line it prints is "ok   CASE..." or, on standard error, "FAIL CASE:
WHAT"; it exits 1 where one failed. INT, TERM or HUP ends it with 128 + the
signal's number, its runs ended and its folder removed (the runs' TMPDIR is
a folder of it). Needs cmake, ctest, cpack, ninja, and for the first signal
case unshare.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# procs.py, which this imports.
LIB = os.path.join(TOP, ".ci", "lib")
FIXTURE = os.path.join(TOP, ".ci", "builds", "workflow-fixture")
PACKAGING = ("workflow.sh", "preset-steps.py", "in-group.sh", "group-leader.py")
sys.path.insert(0, LIB)
sys.dont_write_bytecode = True
import procs

# name, arguments of workflow.sh, how it is stopped, status, last line on
# standard error ("" for any), the steps it prints.
WORKFLOW = [
    ("passes", "passes", "none", 0, "", "cmake cmake ctest cpack"),
    ("tests left out", "--no-test fails", "none", 0, "", "cmake cmake cpack"),
    ("a test fails", "fails", "none", 1,
     "workflow.sh: fails: `ctest --preset fails` exited 8", "cmake cmake ctest"),
    ("ctest gets TERM", "waits", "ctest-TERM", 1,
     "workflow.sh: waits: `ctest --preset waits` was killed by SIGTERM", "cmake cmake ctest"),
    ("ctest gets KILL", "waits", "ctest-KILL", 1,
     "workflow.sh: waits: `ctest --preset waits` was killed by SIGKILL", "cmake cmake ctest"),
    ("TERM to the script", "waits", "TERM", 143, "", "cmake cmake ctest"),
    ("HUP to the script", "waits", "HUP", 129, "", "cmake cmake ctest"),
    ("INT to its group", "waits", "INT-group", 130, "", "cmake cmake ctest"),
    ("ctest says nothing", "passes", "fake-ctest", 1,
     'workflow.sh: passes: ctest exited 0 but did not print "100% tests passed, 0 tests failed"',
     "cmake cmake ctest"),
]

# name, argument of background.sh, how it is stopped (go: its next step
# fails), status, what it prints, a line a /.
ENDED = "quick says this/quick: status 3/=== what waiting printed before it was ended:/waiting begins/"
BACKGROUND = [
    ("the script fails", "fails", "go", 1, ENDED),
    ("TERM to the script", "waits", "TERM", 143, ENDED),
    ("INT to its group", "waits", "INT-group", 130, ENDED),
]

STEP = re.compile(r"### ([a-z]*) ")


def wait_for(command, parent=None, seconds=60):
    """The id of the first process whose arguments are command (and whose
    parent is parent, where given), waiting for it; None where none came."""
    limit = time.monotonic() + seconds
    while time.monotonic() < limit:
        found = [p.pid for p in procs.processes()
                 if (parent is None or p.ppid == parent) and procs.cmdline(p.pid) == command]
        if found:
            return min(found)
        time.sleep(0.1)
    return None


def in_group(group):
    """Whether any process of the group is there, zombies too."""
    return any(p.pgrp == group for p in procs.processes())


def still_in_group(group):
    """The pids of group that are not zombies once they have had 5 s to go:
    on a loaded machine what was KILLed may take a moment to be reaped."""
    limit = time.monotonic() + 5
    while True:
        left = [p.pid for p in procs.of_group(group)]
        if not left or time.monotonic() >= limit:
            return left
        time.sleep(0.1)


def kill_group(group, number=signal.SIGKILL):
    try:
        os.killpg(group, number)
    except OSError:
        pass


def status_of(code):
    """An exit status as a shell gives it: 128 + N where signal N ended it."""
    return 128 - code if code < 0 else code


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def last_line(text):
    return text[:-1].split("\n")[-1] if text.endswith("\n") else text.split("\n")[-1]


class Check:
    def __init__(self, work):
        self.work = work
        self.tree = os.path.join(work, "tree")
        # The runs' TMPDIR: what a run KILLed leaves there goes with work.
        self.tmp = os.path.join(work, "tmp")
        self.run = None
        self.failed = False

    def setup(self):
        shutil.copytree(FIXTURE, self.tree, symlinks=True)
        os.mkdir(self.tmp)
        os.mkdir(os.path.join(self.tree, "packaging"))
        for name in PACKAGING:
            shutil.copy2(os.path.join(TOP, "packaging", name), os.path.join(self.tree, "packaging", name))

    def start(self, command, out, err=subprocess.STDOUT, env=None):
        """command in a session and group of its own, INT at its default
        there as in the foreground, as a shell runs a command."""
        self.run = subprocess.Popen(["env", "--default-signal=INT", *command], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True,
                                    env=dict(os.environ, TMPDIR=self.tmp, **(env or {})))
        return self.run.pid

    def end_of_run(self, how):
        """Waits for the run, stopped by how, to end (then KILL to its
        group); returns its status and what is wrong, "" for nothing."""
        said = ""
        try:
            self.run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            said = f"still running a minute after {how}"
            kill_group(self.run.pid)
            self.run.wait()
        status = status_of(self.run.returncode)
        self.run = None
        return status, said

    def end(self):
        """At the end, however it comes: KILL to the group of the run."""
        if self.run is not None:
            kill_group(self.run.pid)
            self.run.wait()
            self.run = None

    def report(self, name, said, ok, details=""):
        if said:
            self.failed = True
            print(f"FAIL {name}: {said}", file=sys.stderr, flush=True)
            if details:
                sys.stderr.write(details)
                sys.stderr.flush()
        else:
            print(f"ok   {name}{ok}", flush=True)

    def workflow(self, name, arguments, how, status, last, steps):
        path = os.environ["PATH"]
        if how == "fake-ctest":
            path = os.path.join(self.tree, "fake") + ":" + path
        out_path, err_path = os.path.join(self.work, "out"), os.path.join(self.work, "err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            pid = self.start([os.path.join(self.tree, "packaging", "workflow.sh"), *arguments.split()],
                             out, err, env={"PATH": path})
        said, group = "", None
        if how not in ("none", "fake-ctest"):
            waiting = wait_for(f"/bin/sh {self.tree}/wait.sh")
            process = waiting and procs.stat(waiting)
            ctest = process and procs.stat(process.ppid)
            if not process:
                said = "its test never ran"
            elif not ctest or ctest.comm != "ctest":
                group = process.pgrp
                said = "its test's parent is not ctest"
            else:
                group = process.pgrp
                if how.startswith("ctest-"):
                    os.kill(ctest.pid, getattr(signal, "SIG" + how[len("ctest-"):]))
                elif how == "INT-group":
                    os.killpg(pid, signal.SIGINT)
                else:
                    os.kill(pid, getattr(signal, "SIG" + how))
        got, stuck = self.end_of_run(how)
        said = said or stuck
        printed = " ".join(m.group(1) for m in map(STEP.match, read(out_path).split("\n")) if m)
        error = read(err_path)
        if not said:
            if got != status:
                said = f"status {got}, not {status}"
            elif last and last_line(error) != last:
                said = f"its last line on standard error is not: {last}"
            elif printed != steps:
                said = f"it printed the steps {printed}, not {steps}"
            elif group is not None and in_group(group):
                said = f"its test's process group {group} is still there"
        # What a run left is not seen by the next.
        if group is not None:
            kill_group(group)
        details = "".join(f"  | {line}\n" for line in error.split("\n")[:-1 if error.endswith("\n") else None])
        self.report(name, said, f": status {got}" + (f', "{last}"' if last else ""), details)

    def background(self, name, argument, how, status, want):
        go = os.path.join(self.work, "go")
        if os.path.exists(go):
            os.unlink(go)
        out_path = os.path.join(self.work, "out")
        with open(out_path, "wb") as out:
            pid = self.start([os.path.join(self.tree, "background.sh"), argument, self.work], out)
        said, group = "", None
        waiting = wait_for(f"/bin/sh {self.tree}/wait.sh")
        process = waiting and procs.stat(waiting)
        if not process:
            said = "its background group never ran"
        else:
            group = process.pgrp
            # The signal comes once the script has waited for quick: sent
            # before, it would end quick too, and the row would test a race.
            limit = time.monotonic() + 30
            while time.monotonic() < limit and not re.search("^quick: status", read(out_path), re.M):
                time.sleep(0.1)
            if how == "go":
                open(go, "w").close()
            elif how == "TERM":
                os.kill(pid, signal.SIGTERM)
            elif how == "INT-group":
                os.killpg(pid, signal.SIGINT)
        got, stuck = self.end_of_run(how)
        said = said or stuck
        printed = read(out_path).replace("\n", "/")
        if not said:
            if got != status:
                said = f"status {got}, not {status}"
            elif printed != want:
                said = f"it printed {printed}, not {want}"
            elif group is not None and in_group(group):
                said = f"the background group {group} is still there"
        if group is not None:
            kill_group(group)
        self.report(f"background, {name}", said, f": status {got}")

    def reuse(self):
        """A pid used again is not signalled."""
        folder = os.path.join(self.work, "reuse")
        os.mkdir(folder)
        said, pids = "", ""
        command = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--mount-proc",
                   sys.executable, os.path.abspath(__file__), "--in-namespace", self.tree, folder]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120, env=dict(os.environ, TMPDIR=self.tmp))
            error = last_line(done.stderr)
            pids = done.stdout.split() if done.returncode == 0 else []
        except subprocess.TimeoutExpired:
            error = "still running after 120 s"
        if len(pids) != 2:
            said, pids = f"no run in a PID namespace of its own: {error}", ""
        else:
            job, stranger = pids
            got = os.path.join(folder, "got")
            if os.path.exists(got) and os.path.getsize(got):
                said = (f"the stranger, pid {stranger} (the ended command's: {job}), got "
                        + read(got).replace("\n", " "))
            pids = f" (pid of the ended command {job}, of the stranger {stranger})"
        self.report(f"signals, a pid used again is not signalled{pids}", said, "")

    def forks(self):
        """A group that ignores TERM and keeps forking is gone."""
        folder = os.path.join(self.work, "forks")
        os.mkdir(folder)
        pid = self.start([os.path.join(self.tree, "forks.sh"), folder], subprocess.DEVNULL,
                         subprocess.DEVNULL, env={"SEGUNDOS_GRACE": "4"})
        said = ""
        forker = wait_for(f"/bin/sh {self.tree}/forks-group.sh")
        process = forker and procs.stat(forker)
        if not process:
            said = "its group never ran"
            kill_group(pid)
        else:
            group = process.pgrp
            time.sleep(0.5)
            open(os.path.join(folder, "go"), "w").close()
            try:
                self.run.wait(timeout=15)
            except subprocess.TimeoutExpired:
                said = "end_group still running 15 s after it began"
                kill_group(pid)
                # The forker's group, which an end_group that failed leaves
                # forking: KILL until it is gone, as this case has just seen
                # it there.
                limit = time.monotonic() + 5
                while time.monotonic() < limit and in_group(group):
                    kill_group(group)
                    time.sleep(0.1)
            if not said:
                left = still_in_group(group)
                ended = os.path.join(folder, "said")
                if left:
                    said = f"its group {group} is still there: {' '.join(map(str, left))}"
                    kill_group(group)
                elif not os.path.exists(ended):
                    said = "end_group never ran"
                elif any(line != "=== what forks printed before it was ended:"
                         for line in read(ended).splitlines()):
                    said = "end_group said: " + read(ended).rstrip("\n")
        self.run.wait()
        self.run = None
        self.report("signals, a group that ignores TERM and keeps forking is gone", said, "")

    def nested(self):
        """TERM to a script leaves the clean-up of one it runs done."""
        folder = os.path.join(self.work, "nested")
        os.mkdir(folder)
        pid = self.start([os.path.join(self.tree, "outer.sh"), folder], subprocess.DEVNULL,
                         subprocess.DEVNULL, env={"SEGUNDOS_GRACE": "3"})
        said = ""
        deaf = wait_for(f"/bin/sh {self.tree}/deaf.sh")
        process = deaf and procs.stat(deaf)
        if not process:
            said = "its inner group never ran"
        else:
            group = process.pgrp
            os.kill(pid, signal.SIGTERM)
            got, said = self.end_of_run("TERM")
            if not said:
                if got != 143:
                    said = f"status {got}, not 143"
                elif not os.path.exists(os.path.join(folder, "cleaned")):
                    said = "the inner script's clean-up did not run to its end"
                elif in_group(group):
                    said = f"the inner group {group} is still there"
                    kill_group(group)
        self.end()
        self.report("signals, TERM to a script leaves the clean-up of one it runs done", said, "")


def in_namespace(tree, folder):
    """Pid 1 of the PID namespace of the case of a pid used again: prints
    "JOB STRANGER", their pids."""
    go = os.path.join(folder, "go")
    os.mkfifo(go)
    script = subprocess.Popen([os.path.join(tree, "reuse.sh"), folder], stdin=subprocess.DEVNULL)
    job_file = os.path.join(folder, "job")
    limit = time.monotonic() + 30
    while time.monotonic() < limit and not (os.path.exists(job_file) and os.path.getsize(job_file)):
        time.sleep(0.1)
    job = int(read(job_file))
    # Until the job's command has ended: gone, or a zombie.
    limit = time.monotonic() + 10
    while time.monotonic() < limit:
        process = procs.stat(job)
        if process is None or process.state == "Z":
            break
        time.sleep(0.1)
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(f"{job - 1}\n")
    stranger_file = os.path.join(folder, "stranger")
    stranger = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stranger",
                                 os.path.join(folder, "got"), stranger_file], stdin=subprocess.DEVNULL)
    limit = time.monotonic() + 30
    while time.monotonic() < limit and not (os.path.exists(stranger_file) and os.path.getsize(stranger_file)):
        time.sleep(0.05)
    with open(go, "w") as f:
        f.write("go\n")
    script.wait()
    time.sleep(0.3)
    print(job, stranger.pid)
    return 0


def stranger(got, pid_file):
    """A process the case did not start as a group: each TERM it gets is a
    line of got."""
    def on_term(number, frame):
        with open(got, "a") as f:
            f.write("TERM\n")
    signal.signal(signal.SIGTERM, on_term)
    with open(pid_file, "w") as f:
        f.write(f"{os.getpid()}\n")
    while True:
        time.sleep(1)


def main():
    if sys.argv[1:2] == ["--in-namespace"]:
        return in_namespace(*sys.argv[2:])
    if sys.argv[1:2] == ["--stranger"]:
        return stranger(*sys.argv[2:])
    procs.exit_on_signals()
    os.chdir(TOP)
    check = Check(os.path.realpath(tempfile.mkdtemp()))
    try:
        check.setup()
        for row in WORKFLOW:
            check.workflow(*row)
        for row in BACKGROUND:
            check.background(*row)
        check.reuse()
        check.forks()
        check.nested()
    finally:
        check.end()
        shutil.rmtree(check.work)
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())

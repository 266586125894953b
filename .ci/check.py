#!/usr/bin/env python3
"""check.py: runs one of the project's checks for CTest (.ci/CMakeLists.txt).

  check.py --build BUILD --name NAME --limit SECONDS [--remove PATH]...
           [--shared-tmpdir] -- COMMAND [ARG...]
  check.py --build BUILD --sweep

The first form runs COMMAND from the source folder, in a process group of its
own (each PATH, which a run before made, removed first), with TMPDIR and
HOME in a folder of its own, segundos-NAME.XXXXXX in the caller's TMPDIR
(0700, removed at the end; BUILD/tmp/NAME records it, for the sweep): what
the check makes there is its own, and a Wine prefix or a gpg home never
reaches the user's. With --shared-tmpdir, TMPDIR stays the caller's,
for a check that needs one another account can write into (/tmp). {fingerprint} in an argument is the fingerprint of
the run's signing key, read from BUILD/gnupg/fingerprint (.ci/release/ci-key.py).
Past SECONDS the group is sent TERM, then KILL 30 s later, and the check
fails saying so: CTest's own TIMEOUT, set later, kills with SIGKILL alone, so
no trap of the check would run. INT, TERM or HUP sent to check.py ends the
group the same way. The exit status is COMMAND's, or 128 + the signal's
number where it was killed.

The second form, the cleanup fixture that runs after every check, ends what
a killed check left running with its TMPDIR in a folder BUILD/tmp records
(TERM, then KILL), then removes those folders and BUILD/tmp; it fails,
naming them, where a process or a file could not be removed.
"""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GRACE = 30
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def end_group(group, grace=GRACE):
    """TERM to the process group, then KILL once grace seconds have passed."""
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return
        time.sleep(0.2)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def of_group(group):
    """"PID ARGS" of each process of the process group, zombies left out."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as file:
                fields = file.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                args = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            found.append(f"{pid} {args}")
    return found


def remove(path):
    """Removes the folder path, making its folders writable first."""
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
        return
    if not os.path.lexists(path):
        return
    for root, folders, _ in os.walk(path):
        for folder in folders:
            full = os.path.join(root, folder)
            if not os.path.islink(full):
                try:
                    os.chmod(full, 0o700)
                except OSError:
                    pass
    shutil.rmtree(path)


def run(build, name, limit, command, paths, shared_tmpdir):
    # The folder is made in the caller's TMPDIR, whose path is short: a
    # check's sockets (tmux's, gpg's) must fit in 108 bytes, and a clone's
    # path may take most of them. BUILD/tmp/NAME records where it is.
    records = os.path.join(build, "tmp")
    os.makedirs(records, mode=0o700, exist_ok=True)
    record = os.path.join(records, name)
    for path in [*recorded(record), record, *paths]:
        remove(path)
    work = tempfile.mkdtemp(prefix=f"segundos-{name}.")
    with open(record, "w", encoding="utf-8") as file:
        file.write(work + "\n")
    os.mkdir(os.path.join(work, "home"), 0o700)
    key = os.path.join(build, "gnupg", "fingerprint")
    if any("{fingerprint}" in word for word in command):
        with open(key, encoding="ascii") as file:
            fingerprint = file.read().strip()
        command = [word.replace("{fingerprint}", fingerprint) for word in command]
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    if not shared_tmpdir:
        env["TMPDIR"] = work
    print("### " + " ".join(command), flush=True)
    child = subprocess.Popen(command, cwd=SOURCE, env=env, start_new_session=True)
    received = []

    def on_signal(number, _frame):
        received.append(number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    started = time.monotonic()
    status = None
    while status is None and not received:
        if time.monotonic() - started > limit:
            break
        try:
            status = child.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            pass
    if status is None:
        end_group(child.pid)
        child.wait()
        if received:
            print(f"check.py: {name}: ended on signal {received[0]}", file=sys.stderr)
            status = 128 + received[0]
        else:
            print(f"check.py: {name}: still running after {limit} s: ended", file=sys.stderr)
            status = 124
    else:
        # What is still ending is given a few seconds; what is left then
        # fails the check.
        deadline = time.monotonic() + 5
        while of_group(child.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = of_group(child.pid)
        if left:
            print(f"check.py: {name}: left processes running in its group, ended now:\n  "
                  + "\n  ".join(left), file=sys.stderr)
            end_group(child.pid, grace=5)
            status = status or 1
    try:
        remove(work)
        os.unlink(record)
    except OSError as error:
        print(f"check.py: {name}: could not remove {work}: {error}", file=sys.stderr)
        status = status or 1
    if status < 0:
        status = 128 - status
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"### {name}: {time.monotonic() - started:.0f} s, status {status}; CPU time of the"
          f" processes it waited for: {used.ru_utime:.0f} s user, {used.ru_stime:.0f} s system",
          flush=True)
    return status


def recorded(record):
    """The folder a check's record names, where there is one."""
    try:
        with open(record, encoding="utf-8") as file:
            path = file.read().strip()
    except OSError:
        return []
    return [path] if os.path.isabs(path) and os.path.basename(path).startswith("segundos-") else []


def sweep(build):
    tmp = os.path.join(build, "tmp")
    folders = []
    if os.path.isdir(tmp):
        for entry in sorted(os.listdir(tmp)):
            folders += recorded(os.path.join(tmp, entry))
    mine = tuple(folder + os.sep for folder in folders) + (tmp + os.sep,)
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as file:
                environ = file.read().split(b"\0")
        except OSError:
            continue
        for entry in environ:
            if entry.startswith(b"TMPDIR=") and (os.fsdecode(entry[7:]) + os.sep).startswith(mine):
                left.append(int(pid))
    for pid in left:
        print(f"check.py: sweep: ending process {pid}, left by a check", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    time.sleep(5 if left else 0)
    failed = False
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            continue
        time.sleep(1)
        if os.path.exists(f"/proc/{pid}"):
            print(f"check.py: sweep: process {pid} still runs", file=sys.stderr)
            failed = True
    for folder in folders + [tmp]:
        if not os.path.lexists(folder):
            continue
        if folder != tmp:
            print(f"check.py: sweep: removing {folder}, left by a check", file=sys.stderr)
        try:
            remove(folder)
        except OSError as error:
            print(f"check.py: sweep: could not remove {folder}: {error}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description="runs one of the project's checks")
    parser.add_argument("--build", required=True)
    parser.add_argument("--name")
    parser.add_argument("--limit", type=int)
    parser.add_argument("--remove", action="append", default=[])
    parser.add_argument("--shared-tmpdir", action="store_true")
    parser.add_argument("--sweep", action="store_true")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.sweep:
        return sweep(build)
    if not (args.name and args.limit and args.command):
        parser.error("--name, --limit and a command are needed")
    return run(build, args.name, args.limit, args.command, args.remove, args.shared_tmpdir)


if __name__ == "__main__":
    sys.exit(main())

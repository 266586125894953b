#!/usr/bin/python3
"""gnupg-end.py HOME...: ends what gpg started for each HOME, a GNUPGHOME that
a script made for one run (never the user's own), before the script removes
it: gpgconf --kill all; then every gpg-agent, dirmngr, keyboxd or scdaemon
still running with --homedir HOME (gpgconf finds none whose socket folder
has moved since it started, as it does when /run/user/UID appears
meanwhile), TERM, then KILL 5 s later, again every half second for 5 s, each
only while it is still the process listed (.ci/lib/procs.py); then gpgconf
--remove-socketdir, which removes its folder in /run/user/UID/gnupg. Never
fails, for the clean-ups that run it: what is still running is named on
standard error, and the exit status is 0.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

DAEMONS = {"gpg-agent", "dirmngr", "keyboxd", "scdaemon"}


def arguments(pid):
    """The arguments of pid, or [] where it has none (gone, a kernel thread)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [arg.decode(errors="surrogateescape") for arg in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def daemons_of(home):
    """The daemons of gpg running whose --homedir is home, as it is given."""
    found = []
    for process in procs.processes():
        if process.state in "ZX":
            continue
        args = arguments(process.pid)
        if not args or os.path.basename(args[0]) not in DAEMONS:
            continue
        if any(args[i] == "--homedir" and args[i + 1] == home for i in range(1, len(args) - 1)):
            found.append(process)
    return found


def gpgconf(home, *args):
    try:
        subprocess.run(["gpgconf", *args], env=dict(os.environ, GNUPGHOME=home), stderr=subprocess.DEVNULL,
                       check=False)
    except OSError:
        pass


def end(home):
    gpgconf(home, "--kill", "all")
    left = procs.end(lambda: daemons_of(home), grace=5, kill_for=5, poll=0.5)
    if left:
        print("gnupg-end.py: still running for %s: %s" % (home, " ".join(str(p.pid) for p in left)),
              file=sys.stderr)
    gpgconf(home, "--remove-socketdir")


def main(homes):
    for home in homes:
        try:
            end(home)
        except Exception as error:  # never fails: the caller removes home next
            print("gnupg-end.py: %s: %s" % (home, error), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""shim.py: the COMMAND that .ci/signals/interrupt.py puts first on PATH for a
row's fixture, a link named COMMAND to this file in a folder of the row's
own, beside the file shim, which holds three lines: slow or deaf, the real
COMMAND's path, and ARG (empty for none).

  slow   the first time it runs (it makes the folder first beside it), it
         waits two minutes, then runs the real COMMAND in its place;
  deaf   the first time it runs with ARG as its first argument (any first
         argument where ARG is empty), it ignores TERM, INT and HUP, runs the
         real COMMAND so (which keeps them ignored), then waits ten minutes
         and exits 1: only a KILL ends it.

Any other time it runs the real COMMAND in its place.
"""
import os
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(os.path.join(here, "shim"), encoding="utf-8") as f:
    kind, real, argument = (f.read().split("\n") + ["", "", ""])[:3]


def first():
    """Whether this is the first run that takes the fixture's way."""
    try:
        os.mkdir(os.path.join(here, "first"))
    except FileExistsError:
        return False
    return True


arguments = sys.argv[1:]
if kind == "slow" and first():
    time.sleep(120)
elif kind == "deaf" and (not argument or arguments[:1] == [argument]) and first():
    for number in signal.SIGTERM, signal.SIGINT, signal.SIGHUP:
        signal.signal(number, signal.SIG_IGN)
    subprocess.run([real, *arguments])
    time.sleep(600)
    sys.exit(1)
os.execv(real, [real, *arguments])

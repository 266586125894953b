#!/usr/bin/env python3
"""plain-build.py: the build a user or a distribution makes, with no preset:
`cmake -S . -B BUILD && cmake --build BUILD`, installed with `cmake
--install` into a scratch prefix, as a packager stages it. Its program must
be linked as the toolchain links by default (a dynamic position-independent
executable, needing libstdc++), print the bytes of tests/output-123456
(.ci/lib/check-program.sh), and its manual pages must read right
(.ci/docs/man-pages.py). Everything it makes is in a folder of its own under
TMPDIR, removed at the end.
"""

import os
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*command):
    print("### " + " ".join(command), flush=True)
    subprocess.run(command, check=True)


def readelf(option, program):
    return subprocess.run(["readelf", option, program], check=True, capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C")).stdout


def main():
    with tempfile.TemporaryDirectory() as work:
        build = os.path.join(work, "build")
        prefix = os.path.join(work, "prefix")
        run("cmake", "-S", SOURCE, "-B", build)
        run("cmake", "--build", build)
        run("cmake", "--install", build, "--prefix", prefix)
        program = os.path.join(prefix, "bin", "segundos")
        faults = []
        if "DYN" not in next((line for line in readelf("-h", program).splitlines()
                              if line.strip().startswith("Type:")), ""):
            faults.append("the plain build is not a position-independent executable")
        if "libstdc++" not in readelf("-d", program):
            faults.append("the plain build is not linked dynamically with libstdc++")
        for fault in faults:
            print(f"plain-build.py: {fault}", file=sys.stderr)
        run(os.path.join(SOURCE, ".ci", "lib", "check-program.sh"), program)
        run(os.path.join(SOURCE, ".ci", "docs", "man-pages.py"), build)
        return 1 if faults else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as error:
        sys.exit(f"plain-build.py: {' '.join(error.cmd)} exited {error.returncode}")

#!/usr/bin/python3
"""in-source.py TARBALL: the source tarball, unpacked beside a packager's own
debian/, is configured and built in its own folder, as some packagers do.
The build may add CMake's own files (CMakeCache.txt, CMakeFiles/,
cmake_install.cmake, CTestTestfile.cmake, Makefile, CPack*Config.cmake),
the program and its own generated/ folder; it must change no file of the
sources and add nothing else anywhere.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

# What a build in the source folder may write, by its path from there.
MAY_WRITE = re.compile(r"(^|/)(CMakeFiles/.*|cmake_install\.cmake|CTestTestfile\.cmake|Makefile)$"
                       r"|^\./(CMakeCache\.txt|CPackConfig\.cmake|CPackSourceConfig\.cmake|segundos|generated/.*)$")


def files():
    """Every regular file below the current folder, "./PATH", with its SHA-256."""
    found = set()
    for root, _, names in os.walk("."):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found.add((path, hashlib.sha256(f.read()).hexdigest()))
    return found


def main(tarball, work):
    subprocess.run(["tar", "-xzf", tarball, "-C", work], check=True)
    tree, = glob.glob(os.path.join(glob.escape(work), "segundos-*", ""))
    os.chdir(tree)
    os.mkdir("debian")
    with open("debian/changelog", "w") as f:
        f.write("the packager's own\n")
    before = files()
    log = os.path.join(work, "log")
    with open(log, "w") as out:
        for command in ["cmake", "-S", ".", "-B", "."], ["cmake", "--build", "."]:
            if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode:
                out.close()
                with open(log) as f:
                    sys.stdout.write(f.read())
                return 1
    changed = sorted(path for path, _ in files() - before if not MAY_WRITE.search(path))
    if changed:
        print("in-source.py: the build in the source folder wrote into the sources:", file=sys.stderr)
        print("\n".join(changed), file=sys.stderr)
        return 1
    print("in-source.py: a build in the source folder wrote only CMake's files, the program and generated/")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: .ci/builds/in-source.py TARBALL", file=sys.stderr)
        sys.exit(2)
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    try:
        status = main(os.path.realpath(sys.argv[1]), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)

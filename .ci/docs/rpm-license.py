#!/usr/bin/python3
"""rpm-license.py [EXPRESSION]: checks the License of the .rpm, as
cmake/packaging.cmake sets it (CPACK_RPM_PACKAGE_LICENSE), or EXPRESSION: it
must parse as an SPDX license expression, and every license and exception it
names must be on the SPDX lists, not deprecated (.ci/docs/spdx/license.js says
which fails, and why). The lists and the parser are the versions
.ci/docs/spdx/package-lock.json pins, with their integrity hashes, installed from
the npm registry by `npm ci` into a temporary folder, npm's cache and logs in
there too; it is removed at the end, whatever ends this (INT, TERM and HUP
too: npm or node is then killed first). Needs node, npm and the npm
registry.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COPIED = ("package.json", "package-lock.json", "license.js", "versions.js")


def fail(message):
    print("rpm-license.py: " + message, file=sys.stderr)
    return 1


def check(expression, work):
    for name in COPIED:
        shutil.copy(os.path.join(TOP, ".ci/docs/spdx", name), work)
    with open(os.path.join(work, "npm.log"), "w+b") as log:
        npm = subprocess.run(["npm", "ci", "--cache", os.path.join(work, "npm-cache"), "--ignore-scripts",
                              "--no-audit", "--no-fund", "--loglevel", "error"],
                             cwd=work, stdout=log, stderr=subprocess.STDOUT)
        if npm.returncode != 0:
            log.seek(0)
            sys.stderr.buffer.write(log.read())
            return fail("npm ci failed (above)")
    versions = subprocess.run(["node", os.path.join(work, "versions.js")], stdout=subprocess.PIPE, text=True)
    if versions.returncode != 0:
        return fail("node versions.js failed: the SPDX lists installed cannot be read")
    print("the SPDX lists: " + versions.stdout.rstrip("\n"), flush=True)
    if subprocess.run(["node", os.path.join(work, "license.js"), expression]).returncode != 0:
        return fail("the RPM License is wrong: " + expression)
    return 0


def main(argv):
    if len(argv) > 1:
        expression = argv[1]
    else:
        with open(os.path.join(TOP, "cmake/packaging.cmake"), encoding="utf-8") as cmake:
            found = re.findall(r'^set\(CPACK_RPM_PACKAGE_LICENSE "(.*)"\)$', cmake.read(), re.M)
        if len(found) != 1:
            return fail("cmake/packaging.cmake sets CPACK_RPM_PACKAGE_LICENSE %d times, not once, in a line "
                        "of its own" % len(found))
        expression = found[0]
    procs.exit_on_signals()
    with tempfile.TemporaryDirectory() as work:
        return check(expression, work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

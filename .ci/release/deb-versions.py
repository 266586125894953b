#!/usr/bin/python3
"""deb-versions.py OLD_DIR NEW_DIR: prints the versions of the amd64 .debs of
the two release folders, OLD's then NEW's, and fails unless NEW's is the
newer, as an upgrade from OLD to NEW needs.
"""
import glob
import os
import subprocess
import sys


def deb_version(folder):
    """The version of the amd64 .deb in folder."""
    debs = sorted(glob.glob(os.path.join(glob.escape(folder), "segundos_*_amd64.deb")))
    if not debs or not os.path.isfile(debs[0]):
        sys.exit("deb-versions.py: no amd64 .deb in %s" % folder)
    return subprocess.run(["dpkg-deb", "--showformat", "${Version}", "--show", debs[0]],
                          stdout=subprocess.PIPE, text=True, check=True).stdout


if len(sys.argv) != 3:
    print("usage: .ci/release/deb-versions.py OLD_DIR NEW_DIR", file=sys.stderr)
    sys.exit(2)
old, new = deb_version(sys.argv[1]), deb_version(sys.argv[2])
if subprocess.run(["dpkg", "--compare-versions", new, "gt", old]).returncode:
    sys.exit("deb-versions.py: %s holds %s, not newer than %s's %s" % (sys.argv[2], new, sys.argv[1], old))
print(old, new)

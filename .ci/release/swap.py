#!/usr/bin/python3
"""swap.py: a wrapper that repository.py, beside it, puts on PATH as TOOL
(sha256sum, dpkg-deb), a link FOLDER/bin/TOOL to this file. The first time
it runs (FOLDER/swapped does not exist yet), it moves the file of
FOLDER/planted in the place of its namesake in FOLDER/release, the release
folder packaging/repository.sh was given, and makes FOLDER/swapped; then,
each time, it runs TOOL, the one found on PATH after FOLDER/bin, with its
arguments.
"""
import os
import shutil
import sys

bin_folder = os.path.dirname(os.path.abspath(sys.argv[0]))
folder = os.path.dirname(bin_folder)
tool = os.path.basename(sys.argv[0])
swapped = os.path.join(folder, "swapped")
if not os.path.exists(swapped):
    for name in os.listdir(os.path.join(folder, "planted")):
        os.replace(os.path.join(folder, "planted", name), os.path.join(folder, "release", name))
    open(swapped, "w").close()
path = os.pathsep.join(entry for entry in os.environ.get("PATH", "").split(os.pathsep)
                       if entry and os.path.abspath(entry) != bin_folder)
real = shutil.which(tool, path=path)
if real is None:
    sys.exit("swap.py: no %s on PATH but this one" % tool)
os.execv(real, [tool, *sys.argv[1:]])

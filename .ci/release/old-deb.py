#!/usr/bin/python3
"""old-deb.py COMMIT OUT: the amd64 .deb of this repository's commit COMMIT,
made with that commit's `release` preset (configure, build, package: its
tests were run when it was released) in a clone of it in a scratch folder,
removed at the end; it is copied into OUT, a folder made here. The build
runs in a process group of its own, with TZ=UTC, the C.UTF-8 locale, umask
022 and no SOURCE_DATE_EPOCH; where it fails, the last 30 lines of its log
are shown, and what is left of its group is ended: TERM, then KILL
SEGUNDOS_GRACE seconds later (60 where it is not set), as
packaging/in-group.sh ends a group; INT, TERM and HUP end it so too, and
this then exits 128 + the signal's number. Whether the .deb is the one
released is not checked here: .ci/release/repository.py takes it only with the
SHA-256 that packaging/SHA256SUMS-1.0.0 lists.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fail(message):
    print("old-deb.py: " + message, file=sys.stderr)
    return 1


def main(argv):
    if len(argv) != 3:
        print("usage: .ci/release/old-deb.py COMMIT OUT", file=sys.stderr)
        return 2
    grace = os.environ.get("SEGUNDOS_GRACE", "60")
    if not (re.fullmatch(r"[0-9]+(\.[0-9]+)?", grace) and re.search("[1-9]", grace)):
        print('old-deb.py: SEGUNDOS_GRACE is "%s", not a number of seconds above 0' % grace, file=sys.stderr)
        return 2
    grace = float(grace)
    commit, out = argv[1], os.path.realpath(argv[2])
    os.umask(0o022)
    os.environ.update(TZ="UTC", LC_ALL="C.UTF-8", LANG="C.UTF-8", LANGUAGE="")
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    os.chdir(TOP)
    if subprocess.run(["git", "cat-file", "-e", commit + "^{commit}"], stderr=subprocess.DEVNULL).returncode:
        return fail("this clone has no commit %s (a shallow clone?)" % commit)
    procs.exit_on_signals()
    with tempfile.TemporaryDirectory() as scratch:
        src = os.path.join(scratch, "src")
        subprocess.run(["git", "clone", "-q", "--no-checkout", TOP, src], check=True)
        subprocess.run(["git", "-C", src, "checkout", "-q", "--detach", commit], check=True)
        log_path = os.path.join(scratch, "log")
        with open(log_path, "wb") as log:
            status = 0
            for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"],
                         ["cpack", "--preset", "release"]):
                status = procs.run_group(step, grace=grace, kill_for=min(5.0, grace / 4), cwd=src,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                if status != 0:
                    break
        if status != 0:
            with open(log_path, "rb") as log:
                sys.stderr.buffer.write(b"".join(log.readlines()[-30:]))
            return fail("%s failed at %s" % (commit, " ".join(step)))
        debs = glob.glob(os.path.join(src, "build-release", "segundos_*_amd64.deb"))
        if not debs:
            return fail("the release preset of %s made no segundos_*_amd64.deb" % commit)
        try:
            os.mkdir(out)
        except OSError as error:
            return fail("%s: %s" % (out, error.strerror))
        for deb in debs:
            shutil.copy(deb, out)
    subprocess.run(["ls", "-l", out], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

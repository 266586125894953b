#!/usr/bin/python3
"""one-version.py: a release made in a work tree right after one of another
version holds that version's assets only.

  .ci/builds/one-version.py
  .ci/builds/one-version.py --release-at VERSION [--test] OUT WORKFLOW...

The first form is the check. In a scratch clone of the last commit, a
commit moves the version on to MAJOR.MINOR.PATCH+1 (with its CHANGELOG.md
entry) and packaging/release.sh --no-test makes it into one folder; then a
commit moves it on to PATCH+2 and release.sh --no-test makes that, in the
same tree, into another folder. The second folder must hold the first one's
files with the new version in their names in place of the old one, and
nothing else; its SHA256SUMS must list exactly its assets, and hold their
checksums. Then a commit records the second version in packaging/releases
at the commit before it, and release.sh must refuse to make it, with its
message, leaving no folder behind. The releases are of three release
workflows only, which between them make an asset of every kind (a .deb, an
.rpm, a program's tarball, the .zip, the .msi, the source tarball): the clone's
CMakePresets.json keeps no other, so that the check does not take the time
of two whole releases. It exits 0 where all held, 1 where one did not, and
with release.sh's status where a release it must make fails.

The second form makes, for another check, the last commit built at another
version that packaging/releases does not record: in a scratch clone (in a
mktemp -d folder, removed at the end) whose CMakePresets.json keeps, of the
release workflows, only each WORKFLOW named (release-windows, say), a
commit sets VERSION (or PATCH+N where VERSION is +N) with its CHANGELOG.md
entry, and packaging/release.sh --no-test (without --no-test with --test)
makes that release into OUT, a new folder, by release.sh's own rules. It
exits with release.sh's status. From Python: release_at(VERSION, WORKFLOWS,
OUT, work=FOLDER, test=False) does the same in FOLDER, an empty folder of
the caller's, and returns the status; clone_at() and release() are its two
halves.

Each release.sh runs in a process group of its own (.ci/lib/procs.py), given
SEGUNDOS_GRACE as packaging/in-group.sh gives it: INT, TERM or HUP ends it
and its builds, then the scratch folder is removed, and this exits 128 + the
signal's number.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# procs.py, which this imports, and clone-edit.py, which this runs.
LIB = os.path.join(TOP, ".ci", "lib")
CLONE_EDIT = os.path.join(TOP, ".ci", "builds", "clone-edit.py")
sys.path.insert(0, LIB)
sys.dont_write_bytecode = True
import procs

# The workflows the check releases: an asset of every kind between them.
WORKFLOWS = ("release", "release-windows", "release-source")
VERSION = re.compile(r"^project\(segundos VERSION ([^ )]*)", re.M)
SUMS = re.compile(r"([0-9a-f]{64}) [ *](.*)")


def this_version(tree=TOP):
    """MAJOR, MINOR, PATCH of project(VERSION) in tree's CMakeLists.txt."""
    with open(os.path.join(tree, "CMakeLists.txt")) as f:
        return tuple(int(part) for part in VERSION.search(f.read()).group(1).split("."))


def commit(src, message):
    subprocess.run(["git", "-C", src, "-c", "user.name=CI", "-c", "user.email=ci@segundos.invalid",
                    "commit", "-qam", message], check=True)


def set_version(src, version):
    """Sets the version in src's CMakeLists.txt to version, gives it a
    CHANGELOG.md entry, and commits them."""
    path = os.path.join(src, "CMakeLists.txt")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(VERSION.sub(f"project(segundos VERSION {version}", text))
    subprocess.run([sys.executable, CLONE_EDIT, "changelog-entry", os.path.join(src, "CHANGELOG.md"), version,
                    time.strftime("%Y-%m-%d", time.gmtime())], check=True)
    commit(src, f"Version {version}")


def clone_at(version, workflows, work, tree=TOP):
    """A clone of tree's HEAD in work/src whose presets keep, of the release
    workflows, those named alone, at version (committed there, unrecorded in
    packaging/releases); returns its path."""
    src = os.path.join(work, "src")
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", tree, src], check=True)
    subprocess.run([sys.executable, CLONE_EDIT, "keep-workflows", os.path.join(src, "CMakePresets.json"),
                    *workflows], check=True)
    commit(src, "Release workflows " + " ".join(workflows))
    set_version(src, version)
    return src


def release(src, out, test=False, stderr=None):
    """packaging/release.sh of src (--no-test unless test) into out, in a
    process group of its own; returns its status (128 + N for signal N)."""
    grace = float(os.environ.get("SEGUNDOS_GRACE") or 60)
    inner = max(1.0, grace * 2 / 3 - min(5.0, grace / 4))
    env = dict(os.environ, SEGUNDOS_GRACE=("%.3f" % inner).rstrip("0").rstrip("."))
    command = [os.path.join(src, "packaging", "release.sh"), *([] if test else ["--no-test"]), out]
    status = procs.run_group(command, grace=grace, kill_for=min(5.0, grace / 4), stdin=subprocess.DEVNULL,
                             stderr=stderr, env=env)
    return 128 - status if status < 0 else status


def release_at(version, workflows, out, work, test=False, tree=TOP):
    """The release of workflows of tree's HEAD at version into out, made in a
    clone in work (clone_at()); returns release.sh's status."""
    return release(clone_at(version, workflows, work, tree), out, test)


def names(folder):
    """The paths of every entry below folder, in C order."""
    found = []
    for root, folders, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in folders + files]
    return sorted(found, key=os.fsencode)


def differ(left, right):
    """diff's lines for two sorted lists: < what left alone holds, > what
    right alone holds; [] where they are the same."""
    return [f"< {name}" for name in left if name not in right] + [f"> {name}" for name in right
                                                                   if name not in left]


def check():
    work = tempfile.mkdtemp()
    try:
        major, minor, patch = this_version()
        first, second = f"{major}.{minor}.{patch + 1}", f"{major}.{minor}.{patch + 2}"
        src = clone_at(first, WORKFLOWS, work)
        print(f"### packaging/release.sh --no-test, version {first}", flush=True)
        status = release(src, os.path.join(work, "first"))
        if status:
            return status
        set_version(src, second)
        print(f"### packaging/release.sh --no-test, version {second}, in the same tree", flush=True)
        status = release(src, os.path.join(work, "second"))
        if status:
            return status
        return check_second(src, work, first, second)
    finally:
        shutil.rmtree(work)


def check_second(src, work, first, second):
    folder = os.path.join(work, "second")
    failed = False
    renamed = re.compile(rf"^segundos([-_]){re.escape(first)}([-_.])")
    expected = sorted((renamed.sub(rf"segundos\g<1>{second}\g<2>", name) for name in names(os.path.join(
        work, "first"))), key=os.fsencode)
    lines = differ(expected, names(folder))
    if lines:
        print("\n".join(lines), flush=True)
        print(f"one-version.py: the release of {second}, above (>), does not hold the files of {first}'s (<)"
              " renamed, and only those", file=sys.stderr, flush=True)
        failed = True
    with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8", errors="surrogateescape") as f:
        sums = f.read().splitlines()
    listed = {}
    for line in sums:
        match = SUMS.fullmatch(line)
        if not match:
            print(f"one-version.py: the SHA256SUMS of {second} has a line that is not a SHA-256 and a name: "
                  f"{line}", file=sys.stderr, flush=True)
            failed = True
            continue
        listed[match.group(2)] = match.group(1)
    assets = sorted((name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name))
                     and not name.endswith(".sha256") and name not in ("SHA256SUMS", "toolchain.txt")),
                    key=os.fsencode)
    lines = differ(assets, sorted(listed, key=os.fsencode))
    if lines:
        print("\n".join(lines), flush=True)
        print(f"one-version.py: the SHA256SUMS of {second}, above (>), does not list its assets (<), and only"
              " those", file=sys.stderr, flush=True)
        failed = True
    for name, digest in listed.items():
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            print(f"one-version.py: {name}, in the SHA256SUMS of {second}, is not there", file=sys.stderr)
            failed = True
            continue
        with open(path, "rb") as f:
            if hashlib.file_digest(f, "sha256").hexdigest() != digest:
                print(f"one-version.py: {name}: its SHA-256 is not the one SHA256SUMS lists", file=sys.stderr)
                failed = True
    for kind in (f"segundos_{second}_*.deb", f"segundos-{second}-*.rpm", f"segundos-{second}-linux-*.tar.gz",
                 f"segundos-{second}-windows-*.zip", f"segundos-{second}-windows-*.msi",
                 f"segundos-{second}.tar.gz"):
        if not glob.glob(os.path.join(glob.escape(folder), kind)):
            print(f"one-version.py: the release of {second} has no {kind}", file=sys.stderr)
            failed = True
    if failed:
        return 1
    print(f"one-version.py: {second}'s release holds its own {len(sums)} assets, and nothing of {first}",
          flush=True)

    released = subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()
    with open(os.path.join(src, "packaging", "releases"), "a") as f:
        f.write(f"{second} {released}\n")
    commit(src, f"Release {second} recorded")
    print(f"### packaging/release.sh --no-test, version {second} recorded at {released}", flush=True)
    again = os.path.join(work, "again")
    with open(os.path.join(work, "said"), "w+b") as said_file:
        status = release(src, os.path.join(again, "third"), stderr=said_file)
        said_file.seek(0)
        said = said_file.read().decode(errors="replace")
    # What it said, but for the variables of this environment it dropped.
    said = "\n".join(line for line in said.splitlines()
                     if not re.match(r"release\.sh: [A-Za-z_][A-Za-z0-9_]* dropped: ", line))
    expected = f"release.sh: {second} was released from {released}: set the next version"
    if status == 0 or said != expected or os.path.lexists(again):
        print(f"one-version.py: release.sh made {second} again (status {status}; it said: {said})",
              file=sys.stderr)
        return 1
    print(said)
    return 0


def main(argv):
    procs.exit_on_signals()
    if not argv:
        return check()
    test = "--test" in argv[2:3]
    rest = argv[3:] if test else argv[2:]
    if argv[0] != "--release-at" or len(argv) < 2 or len(rest) < 2 or rest[0].startswith("-"):
        print("usage: .ci/builds/one-version.py [--release-at VERSION [--test] OUT WORKFLOW...]", file=sys.stderr)
        return 2
    version = argv[1]
    if re.fullmatch(r"\+[1-9][0-9]*", version):
        major, minor, patch = this_version()
        version = f"{major}.{minor}.{patch + int(version[1:])}"
    elif not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        print(f"one-version.py: {version} is not MAJOR.MINOR.PATCH or +N", file=sys.stderr)
        return 2
    out = os.path.abspath(rest[0])
    work = tempfile.mkdtemp()
    try:
        print(f"### packaging/release.sh{'' if test else ' --no-test'}, version {version}, of "
              + " ".join(rest[1:]), flush=True)
        return release_at(version, rest[1:], out, work, test)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

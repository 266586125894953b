#!/usr/bin/python3
"""fresh-bases-refusals.py: fresh.py refuses a bases folder, or a base in it,
that another account could have put there, before anything is unpacked or
made, and --remove-bases removes what is its own alone; a mirror that
serves no such suite stops --base, naming it, before anything downloads.

Each case of the table below makes, in a mktemp -d folder of its own, a
bases folder (--bases DIR, --base DIR) with the fault planted, runs
.ci/fresh/fresh.py on the row confined, or --base on bookworm, and fails unless
the exit status and the message on standard error are the case's; the
tarball planted is empty, so no case downloads anything. Then
--remove-bases on a folder holding a file that is no base must fail, name
it and leave it; on the same folder without it, remove the folder.
Needs no root: another account is id 1 of .ci/lib/userns.py's range (an
ordinary user's subordinate range, or an unused one for root), which makes
its own folder and file in a case folder it may write for that moment; so
the folders are made in TMPDIR, whose path that id can pass (a mktemp -d
folder of its own, 0711), and removed at every end.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

TOP = pathlib.Path(__file__).resolve().parents[2]
FRESH = [sys.executable, str(TOP / ".ci" / "fresh" / "fresh.py"), "--timeout", "120"]
USERNS = str(TOP / ".ci" / "lib" / "userns.py")
OTHER = int(subprocess.run([USERNS, "uid", "1"], check=True, capture_output=True,
                           text=True).stdout.split()[0])


def as_other(parent, *argv):
    """argv run as the other account, parent writable by it meanwhile."""
    mode = os.stat(parent).st_mode & 0o7777
    os.chmod(parent, 0o777)
    try:
        subprocess.run([USERNS, "run", "1", *argv], check=True)
    finally:
        os.chmod(parent, mode)


def empty_tar(path, mode=0o644):
    with tarfile.open(path, "w"):
        pass
    os.chmod(path, mode)


def folder(top, mode=0o700, other=False):
    path = top / "bases"
    if other:
        as_other(top, "mkdir", "-m", "%o" % mode, str(path))
        return path
    path.mkdir(mode=mode)
    os.chmod(path, mode)
    return path


def open_folder(top):
    return folder(top, 0o777)


def others_folder(top):
    return folder(top, 0o755, other=True)


def linked_folder(top):
    real = folder(top)
    link = top / "link"
    link.symlink_to(real)
    return link


def linked_base(top):
    path = folder(top)
    empty_tar(top / "elsewhere.tar")
    (path / "bookworm.tar").symlink_to(top / "elsewhere.tar")
    return path


def others_base(top):
    path = folder(top)
    empty_tar(top / "elsewhere.tar")
    as_other(path, "cp", str(top / "elsewhere.tar"), str(path / "bookworm.tar"))
    return path


def group_writable_base(top):
    path = folder(top)
    empty_tar(path / "bookworm.tar", 0o664)
    return path


def no_base(top):
    return folder(top)


def base_there(top):
    path = folder(top)
    empty_tar(path / "bookworm.tar")
    return path


# (name, planting, fresh.py's arguments before the folder, after it, status, message
#  [, environment, where {case} is the case's folder])
CASES = [
    ("folder writable by others", open_folder, ["--bases"], ["confined"], 2,
     "{dir} is writable by group or others (777)"),
    ("folder of another account", others_folder, ["--bases"], ["confined"], 2,
     f"{{dir}} is not this user's (its owner is {OTHER})"),
    ("folder a link", linked_folder, ["--bases"], ["confined"], 2,
     "the bases folder {dir}: Not a directory"),
    ("base a link", linked_base, ["--bases"], ["confined"], 1,
     "confined: no base {dir}/bookworm.tar: Too many levels of symbolic links"),
    ("base of another account", others_base, ["--bases"], ["confined"], 1,
     f"confined: the base {{dir}}/bookworm.tar is not this user's (its owner is {OTHER})"),
    ("base writable by its group", group_writable_base, ["--bases"], ["confined"], 1,
     "confined: the base {dir}/bookworm.tar is writable by group or others (664)"),
    ("no base", no_base, ["--bases"], ["confined"], 1,
     "confined: no base {dir}/bookworm.tar: No such file or directory"),
    ("--base over a base", base_there, ["--base"], ["bookworm"], 1,
     "base-bookworm: {dir}/bookworm.tar is there already"),
    ("--base, folder of another account", others_folder, ["--base"], ["bookworm"], 2,
     f"{{dir}} is not this user's (its owner is {OTHER})"),
    ("--base, a mirror that serves no such suite", no_base, ["--base"], ["bookworm"], 1,
     "base-bookworm: the mirror file://{case}/mirror serves no bookworm (no dists/bookworm/Release)",
     {"MIRROR": "file://{case}/mirror"}),
]


def run(argv, env=None):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=None if env is None else {**os.environ, **env})


def main():
    faults = []
    top = pathlib.Path(tempfile.mkdtemp(prefix="fresh-bases-refusals."))
    os.chmod(top, 0o711)
    try:
        for number, (name, plant, before, after, status, message, *env) in enumerate(CASES):
            case = top / str(number)
            case.mkdir()
            os.chmod(case, 0o711)
            (case / "mirror").mkdir()
            path = plant(case)
            env = {key: value.format(case=case) for key, value in env[0].items()} if env else None
            done = run([*FRESH, *before, str(path), *after], env)
            expected = message.format(dir=path.absolute(), case=case)
            if done.returncode != status or expected not in done.stderr:
                faults.append(f"{name}: exit status {done.returncode}, where {status} and a line holding"
                              f" \"{expected}\" were expected; standard error:\n{done.stderr}")
            else:
                print(f"{name}: refused, exit status {status}: {expected}")
            if any(entry.name.endswith(".part") for entry in path.iterdir() if path.is_dir()):
                faults.append(f"{name}: a .part is left in {path}")
        case = top / "remove"
        case.mkdir()
        path = folder(case)
        empty_tar(path / "bookworm.tar")
        (path / "notes").write_text("not a base\n")
        done = run([*FRESH[:2], "--remove-bases", str(path)])
        if (done.returncode != 1 or f"{path} not removed: it holds notes" not in done.stderr
                or not (path / "notes").exists() or (path / "bookworm.tar").exists()):
            faults.append(f"--remove-bases with a file that is no base: exit status {done.returncode},"
                          f" {sorted(os.listdir(path))} left, standard error:\n{done.stderr}")
        else:
            print("--remove-bases: the base removed, the folder and its other file left, exit status 1")
        (path / "notes").unlink()
        done = run([*FRESH[:2], "--remove-bases", str(path)])
        if done.returncode != 0 or path.exists():
            faults.append(f"--remove-bases: exit status {done.returncode}, {path} left:\n{done.stderr}")
        else:
            print("--remove-bases: the folder removed, exit status 0")
    finally:
        shutil.rmtree(top)
    for fault in faults:
        print(f"fresh-bases-refusals.py: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

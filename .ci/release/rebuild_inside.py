#!/usr/bin/python3
"""rebuild_inside.py WORK UID GID TARBALL LOCK_FD: the rebuild of
.ci/release/rebuild.py, which runs it as the first process of its namespaces
(user, mount, PID, UTS, IPC, network), as that user namespace's root (the
caller of rebuild.sh), once DIR's copies in WORK/checked/files are checked.
UID and GID are the other user's, mapped to themselves; TARBALL is the
checked source tarball's name; LOCK_FD is the descriptor of the run's
lock, which no process of the other user's gets. In order:
  1. the source tarball is unpacked by that user (tar --no-same-owner
     --no-same-permissions) inside an unrelated git repository, before
     anything else of it runs;
  2. packaging/release.sh --no-test (with --attach-windows-signatures, below,
     where DIR's Windows files are signed) from a clone of this tree's last
     commit (git clone --no-hardlinks: the clone is given to that user,
     and a hard link would give it the tree's own object files), run by
     that user with umask 002, another time zone, locale
     (pt_BR.UTF-8, compiled here by localedef into the run's folder and
     found through LOCPATH; the machine's locales are left alone) and
     host name (rebuilder.invalid), on a file system that lists folders in
     another order (disorderfs); its TMPDIR is a folder of that user's
     inside the same disorderfs view, so that a release.sh that builds in
     a private folder under TMPDIR builds there too, in the shuffled order.
     Every file it leaves is compared with DIR's, byte for byte (the tests
     ran when DIR was made, and the bytes do not depend on them), but for
     the signatures, SHA256SUMS.asc and the source tarball's .asc: the
     rebuild is not signed, and a signature holds the time it was made, so
     those two are left out, and named; a file it leaves that DIR lacks is
     refused, and named;
  3. that user builds, tests and packages the unpacked tarball with the
     release workflow and packages the other release presets (those of
     `cmake --workflow --list-presets` named release-*, but
     release-source; release-windows given SEGUNDOS_AUTHENTICODE, below,
     where DIR's Windows files are signed): each file SHA256SUMS lists but
     the source tarball must be made by one of those builds (found by its
     name at the top of one build-release* folder, and of one only), and be
     DIR's, byte for byte.
The other user's folders are WORK/other (0700, that user's; WORK is the
caller's, 0700). Each of its commands runs in a mount namespace of its own
(this program again, with --other) under a root of its own: a tmpfs of this
namespace's root, with every folder of the machine's / bound into it but
/tmp, which is WORK/other, /run, an empty tmpfs (with /run/lock), /var/tmp,
a folder of WORK/other, and /dev/shm, a tmpfs; so that it reaches its
folders through nothing of the caller's, writes in no temporary folder of
the machine's, and packaging/release.sh finds every folder above its DIR
and TMPDIR its own or root's. There it runs with PATH, HOME
(/tmp/home), TMPDIR, LOCPATH, TZ, LANG, LC_ALL and SEGUNDOS_STRICT=1 only
(and SEGUNDOS_AUTHENTICODE where step 3 gives it),
through setpriv (--clear-groups); the disorderfs view, where it is used,
is mounted there too (run by this namespace's root, as seen from that
root), and unmounted (retried for 30 s while busy, then lazily, which is
said) once every process of that user is ended (KILL). This namespace's
root works with umask 022, whatever the caller's, so that what it makes
for that user to read (the locale, the tarball's folder) can be read; it
copies what it compares out of those folders into WORK/root (0700), only
regular files reached through no link: a symbolic link or anything else
where a file is expected is refused, and named. Where a file differs,
diffoscope (where it is installed) shows how, run by that user over
copies of both files in a folder of its own.
A package that a signed release signs inside (the .rpm: SIGNED, the table
below) is compared with its signature dealt with; a file it signs before it
is packed (the Windows files: ATTACHED, the table beside it) gets DIR's
signature before it is packed, so that what holds it is compared as any
other file. The Windows files are signed with Authenticode
(packaging/authenticode.py): the .exe of each zip and each .msi. Once DIR's
copies are checked, and before anything of DIR is unpacked by the other
user, this namespace's root takes each of their signatures off DIR's
copies (authenticode.signatures: each zip's .exe read out into a numbered
file of its own scratch folder, in WORK/root; a name that is no plain file
name refused) into WORK/other/authenticode (0700, then given to that user),
which step 2 gives to release.sh --attach-windows-signatures and step 3 to
the release-windows workflow as SEGUNDOS_AUTHENTICODE: each build puts the
signature of its name on its own file, and its zip and .msi must then be
DIR's, byte for byte (a file whose bytes are not those signed comes out
another, and differs). Where DIR's Windows files carry no signature, the
folder is removed and neither is given. A signed release's
.rpms carry their signature inside; the rebuild's carry none. Each is
compared with its signature taken off a copy (rpmsign --delsign): where
that gives the unsigned bytes, byte for byte; where not (rpm 4.18 leaves
the signature header without the room the signature took from it, and
writes into the lead the architecture of this machine), the lead rpmsign
--addsign kept and all that follows the signature header (the header its
digests and signature are made over, and the payload), byte for byte,
with the digests of both checked by rpmkeys. The rebuild's checksums are
compared with DIR's, the checksum of each signed package read as that of
its unsigned bytes.
As the first process of its PID namespace, it reaps every process left to
it while it waits for its own. On any exit, INT, TERM or HUP, every other
process of the PID namespace is killed (KILL, again every 0.1 s until none
is left; those still there after 10 s are named), then WORK/other and
WORK/root are removed; the mounts go with the namespaces' last process.
"""
import glob
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

import rebuild
from rebuild import NAME, PYTHON, Refused, copy_regular, exit_status, kind_of, say, sha256_of

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(rebuild.PROCS))
sys.path.insert(0, os.path.join(rebuild.TOP, "packaging"))
import authenticode  # noqa: E402
import procs  # noqa: E402

SELF = os.path.abspath(__file__)
ENVIRONMENT = {"HOME": "/tmp/home", "LOCPATH": "/tmp/locale:/usr/lib/locale", "SEGUNDOS_STRICT": "1",
               "TZ": "America/Sao_Paulo", "LANG": "pt_BR.UTF-8", "LC_ALL": "pt_BR.UTF-8"}
HOST_NAME = "rebuilder.invalid"
PRESET = re.compile(r' *"(release-[^"]*)"')


def wait_for(process):
    """Waits for process (a subprocess.Popen), reaping every other child
    met meanwhile (this program is its PID namespace's first process, whose
    children are those of every process that ended); its exit status, 128 +
    the signal where one ended it."""
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return exit_status(process.returncode)


def run(argv, check=True, **popen):
    """Runs argv and waits for it (wait_for); refused where check and it
    fails."""
    status = wait_for(subprocess.Popen(argv, **popen))
    if check and status != 0:
        raise Refused(f"{argv[0]}: exit status {status}: {' '.join(argv)}")
    return status


def output(argv, check=True, **popen):
    """What argv writes on standard output, as text."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, **popen)
    text = process.stdout.read().decode(errors="replace")
    process.stdout.close()
    status = wait_for(process)
    if check and status != 0:
        raise Refused(f"{argv[0]}: exit status {status}: {' '.join(argv)}")
    return text


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


# The other user's side (--other).

def of_uid(uid):
    """The processes whose real or effective uid is uid, zombies left out."""
    found = []
    for process in procs.processes():
        if process.state in "ZX":
            continue
        try:
            with open(f"/proc/{process.pid}/status") as file:
                ids = next(line.split()[1:3] for line in file if line.startswith("Uid:"))
        except (OSError, StopIteration):
            continue
        if str(uid) in ids:
            found.append(process)
    return found


def other(work, uid, gid, view, folder, tmp, command):
    """command run by the other user in folder with TMPDIR tmp (both as that
    user sees them), under its own root, on the disorderfs view of /tmp/tree
    at /tmp/view where view is "view" ("-": none); its exit status."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    root = os.path.join(work, "chroot")
    # chroot is in sbin, which a user's PATH may lack; the builds keep PATH.
    path = os.environ.get("PATH", "")
    chroot = shutil.which("chroot", path=path + ":/usr/sbin:/sbin")
    if not chroot:
        say("no chroot")
        return 1
    run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", root])
    for name in sorted(os.listdir("/")):
        entry, there = "/" + name, os.path.join(root, name)
        if name.startswith("."):
            continue
        if os.path.islink(entry):
            os.symlink(os.readlink(entry), there)
        elif os.path.isdir(entry):
            os.mkdir(there)
            if name == "tmp":
                run(["mount", "--rbind", os.path.join(work, "other"), there])
            elif name == "run":
                run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", there])
                os.mkdir(os.path.join(there, "lock"))
                os.chmod(os.path.join(there, "lock"), 0o1777)
            else:
                run(["mount", "--rbind", "--", entry, there])
    run(["mount", "--rbind", os.path.join(work, "other", "var-tmp"), os.path.join(root, "var", "tmp")])
    run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(root, "dev", "shm")])
    if view != "-":
        run([chroot, root, "disorderfs", "--shuffle-dirents=yes", "--multi-user=yes", "/tmp/tree", "/tmp/view"],
            stdout=subprocess.DEVNULL)
    variables = [f"{key}={value}" for key, value in dict(ENVIRONMENT, PATH=path, TMPDIR=tmp).items()]
    status = run([chroot, root, "setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--reset-env",
                  "env", "-C", folder, *variables, *command], check=False, umask=0o002)
    # Whatever that user left running, before its view goes.
    procs.end(lambda: of_uid(uid), grace=0, kill_for=10, poll=0.1)
    if view != "-":
        point = os.path.join(root, "tmp", "view")
        for _ in range(60):
            if run(["umount", point], check=False, stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.5)
        else:
            say(f"{point} still busy after 30 s: unmounted lazily (umount -l)")
            run(["umount", "-l", point])
    return status


# The rebuild's root's side.

def rpm_signed(path):
    """Whether the .rpm path carries a signature."""
    said = output(["rpm", "-qp", "--qf", "%{DSAHEADER}%{RSAHEADER}%{SIGGPG}%{SIGPGP}", path], check=False,
                  stderr=subprocess.DEVNULL)
    return said != "(none)(none)(none)(none)"


def rpm_after_signature(path):
    """The bytes of the .rpm path that follow its 96-byte lead and its
    signature header (16 bytes, 16 for each entry, then its data, padded
    to 8)."""
    with open(path, "rb") as file:
        data = file.read()
    count, size = struct.unpack(">II", data[104:112])
    return data[96 + (16 + 16 * count + size + 7) // 8 * 8:]


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def same_bytes(one, two):
    return read_bytes(one) == read_bytes(two)


class RpmSignature:
    """An .rpm a signed release carries its signature in."""

    def signed(self, path):
        return rpm_signed(path)

    def same_but_signature(self, published, rebuilt, scratch):
        """Whether the signed published is the unsigned rebuilt with a
        signature, and how that was told; scratch is a folder of root's."""
        unsigned = os.path.join(scratch, "unsigned.rpm")
        if os.path.lexists(unsigned):
            os.unlink(unsigned)
        shutil.copyfile(published, unsigned)
        run(["rpmsign", "--delsign", unsigned], stdout=subprocess.DEVNULL)
        if rpm_signed(unsigned):
            return False, "rpmsign --delsign left a signature"
        if same_bytes(unsigned, rebuilt):
            return True, "signed; with its signature taken off (rpmsign --delsign), the same"
        same_lead = read_bytes(published)[:96] == read_bytes(rebuilt)[:96]
        if run(["rpmkeys", "--checksig", unsigned, rebuilt], check=False, stdout=subprocess.DEVNULL) == 0 and \
                same_lead and rpm_after_signature(unsigned) == rpm_after_signature(rebuilt):
            return True, (f"signed; with its signature taken off (rpmsign --delsign), {os.path.getsize(unsigned)}"
                          f" bytes for {os.path.getsize(rebuilt)}: the same lead, header and payload, and both"
                          " digests right")
        return False, "not the same with its signature taken off"


# The kinds of package a signed release signs inside, by the end of their
# names: each has signed(PATH) and same_but_signature(PUBLISHED, REBUILT,
# SCRATCH).
SIGNED = {".rpm": RpmSignature()}


class AuthenticodeSignatures:
    """The Windows files a signed release signs before it packs them (the
    .exe of each zip, each .msi): their signatures, taken off DIR's, are put
    on the rebuild's own before they are packed."""

    folder = "authenticode"

    def take(self, checked, request, scratch):
        """The signatures of the Windows files of the checked folder into
        request (new, 0700); their names, or none (request then removed)."""
        try:
            names = authenticode.signatures(checked, request, scratch)
        except authenticode.Refused as why:
            raise Refused(f"{why}: refused")
        if not names:
            shutil.rmtree(request)
        return names

    def release_options(self, request):
        return ["--attach-windows-signatures", request]

    def variables(self, request):
        return [f"{authenticode.REQUEST_VARIABLE}={request}"]


# The kinds of file a signed release signs before it packs them, by the
# release preset that packs them: each has a folder (of WORK/other),
# take(CHECKED, REQUEST, SCRATCH) -> names, release_options(REQUEST) for
# release.sh and variables(REQUEST) for that preset's workflow.
ATTACHED = {"release-windows": AuthenticodeSignatures()}


def signature_of(name):
    return next((kind for end, kind in SIGNED.items() if name.endswith(end)), None)


class Inside:
    def __init__(self, work, user, group, tarball):
        self.work, self.user, self.group, self.tarball = work, user, group, tarball
        self.dir = os.path.join(work, "checked", "files")
        self.other = os.path.join(work, "other")
        self.root = os.path.join(work, "root")

    def as_other(self, folder, tmp, view, command, **popen):
        """Runs command as the other user, in folder (as seen from
        WORK/other), with TMPDIR tmp (likewise), without or with the view
        ("-" or "view"); its exit status."""
        def seen(path):
            return "/tmp" + path[len(self.other):]
        return run(["unshare", "--mount", "--", PYTHON, SELF, "--other", self.work, str(self.user),
                    str(self.group), view, seen(folder), seen(tmp), *command], check=False, **popen)

    def take(self, source, target, files):
        """Copies the files of the other user's folder source into the folder
        target of this namespace's root: each must be a regular file,
        reached through no symbolic link."""
        os.makedirs(target, mode=0o700, exist_ok=True)
        for file in files:
            path = os.path.join(source, file)
            try:
                mode = os.lstat(path).st_mode
                kind = kind_of(mode)
            except OSError:
                mode, kind = 0, "missing"
            if stat.S_ISLNK(mode):
                raise Refused(f"{path}: a symbolic link (to {os.readlink(path)}), not a file: refused")
            if not stat.S_ISREG(mode):
                raise Refused(f"{path}: {kind}, not a regular file: refused")
            if os.path.realpath(path) != path:
                raise Refused(f"{path}: reached through a symbolic link ({os.path.realpath(path)}): refused")
            copy_regular(path, os.path.join(target, os.path.basename(file)))

    def unsigned_sums(self, file, rebuilt):
        """DIR's checksum file, with the checksum of each signed package
        that of the same package of the folder rebuilt."""
        with open(os.path.join(self.dir, file), "rb") as handle:
            text = handle.read().rstrip(b"\n") + b"\n"
        for name, digest in self.signed.items():
            text = text.replace(digest.encode(), sha256_of(os.path.join(rebuilt, name)).encode())
        return text

    def show_difference(self, published, rebuilt):
        """Shows how DIR's file and the rebuild's differ: diffoscope, run by
        the other user over copies of both in a folder of its own."""
        if not shutil.which("diffoscope"):
            return
        name = os.path.basename(published)
        folder = tempfile.mkdtemp(prefix="diff.", dir=self.other)
        for side, path in ("release", published), ("rebuild", rebuilt):
            os.mkdir(os.path.join(folder, side))
            shutil.copyfile(path, os.path.join(folder, side, name))
        run(["chown", "-R", f"{self.user}:{self.group}", folder])
        self.as_other(folder, os.path.join(self.other, "home", "tmp"), "-",
                      ["diffoscope", f"release/{name}", f"rebuild/{name}"], stdout=2)
        run(["rm", "-rf", "--one-file-system", folder])

    def same_as_release(self, rebuilt, files):
        """Compares the files of the folder rebuilt with those of DIR; whether
        all are the same."""
        same = True
        for file in files:
            published, made = os.path.join(self.dir, file), os.path.join(rebuilt, file)
            is_sums = file == "SHA256SUMS" or (file.endswith(".sha256") and file[:-len(".sha256")] in self.signed)
            if file in self.signed:
                alike, said = signature_of(file).same_but_signature(published, made, self.root)
                if alike:
                    print(f"{file}: {said}")
                else:
                    same = False
                    print(f"{file}: differs: {said}", file=sys.stderr)
            elif self.signed and is_sums and self.unsigned_sums(file, rebuilt) == read_bytes(made):
                print(f"{file}: the same, the checksums of the signed packages read as those of their"
                      " unsigned bytes")
            elif same_bytes(published, made):
                print(f"{file}: {os.path.getsize(made)} bytes, {sha256_of(made)}, the same")
            else:
                same = False
                print(f"{file}: differs", file=sys.stderr, flush=True)
                self.show_difference(published, made)
        return same

    def run(self):
        other, dir, tarball = self.other, self.dir, self.tarball
        home_tmp = os.path.join(other, "home", "tmp")
        socket.sethostname(HOST_NAME)
        # Every folder of the other user's is made before it runs anything;
        # the root's own, WORK/root, holds what is compared. The disorderfs
        # view is of WORK/other/tree, which holds the clone and the
        # release's TMPDIR; the checked tarball is in a folder of root's,
        # which that user can read and not change.
        for folder, mode in (("", 0o700), ("home", 0o700), ("home/tmp", 0o700), ("var-tmp", 0o700),
                             ("tree", 0o700), ("tree/src", 0o700), ("tree/tmp", 0o700), ("out", 0o700),
                             ("repo", 0o700), ("view", 0o755), ("locale", 0o755), ("source", 0o755)):
            os.mkdir(os.path.join(other, folder), mode)
        for folder in self.root, os.path.join(self.work, "chroot"):
            os.mkdir(folder, 0o700)
        run(["localedef", "-i", "pt_BR", "-c", "-f", "UTF-8", os.path.join(other, "locale", "pt_BR.UTF-8")])
        run(["git", "clone", "-q", "--no-hardlinks", ".", os.path.join(other, "tree", "src")])
        repo = os.path.join(other, "repo")
        run(["git", "-C", repo, "init", "-q"])
        run(["git", "-C", repo, "-c", "user.name=other", "-c", "user.email=other@invalid", "commit", "-q",
             "--allow-empty", "-m", "another project"], env=dict(os.environ, GIT_COMMITTER_DATE="@1000000000"))
        shutil.copyfile(os.path.join(dir, tarball), os.path.join(other, "source", "source.tar.gz"))
        os.chmod(os.path.join(other, "source", "source.tar.gz"), 0o644)
        run(["chown", "-R", f"{self.user}:{self.group}", *(os.path.join(other, name) for name in
                                                             ("home", "var-tmp", "tree", "out", "repo", "view"))])
        os.chown(other, self.user, self.group)

        # Each signed package of DIR, and the checksum of its bytes.
        self.signed = {name: sha256_of(os.path.join(dir, name)) for name in rebuild.entries(dir)
                       if signature_of(name) and signature_of(name).signed(os.path.join(dir, name))}
        # The signatures put on files before they were packed, taken off
        # DIR's copies for the builds to put on their own: by preset, the
        # kind and the folder as the other user sees it.
        self.attached = {}
        for preset, kind in ATTACHED.items():
            names = kind.take(dir, os.path.join(other, kind.folder), self.root)
            if names:
                run(["chown", "-R", f"{self.user}:{self.group}", os.path.join(other, kind.folder)])
                self.attached[preset] = kind, "/tmp/" + kind.folder
                print(f"{kind.folder}: the signatures of {' '.join(names)}, taken off DIR's files, put on the"
                      f" rebuild's before they are packed (release.sh {kind.release_options('REQUEST')[0]},"
                      f" {preset})", flush=True)

        print(f"### {tarball} unpacked by uid {self.user}", flush=True)
        if self.as_other(repo, home_tmp, "-", ["tar", "-xzf", "/tmp/source/source.tar.gz", "--no-same-owner",
                                               "--no-same-permissions"]) != 0:
            raise Refused(f"{tarball}: could not be unpacked (above)")
        print(f"### packaging/release.sh --no-test as uid {self.user}, umask 002, another time zone, locale,"
              " host name, on disorderfs, with TMPDIR on it too", flush=True)
        view = os.path.join(other, "view")
        options = [option for kind, request in self.attached.values() for option in kind.release_options(request)]
        if self.as_other(os.path.join(view, "src"), os.path.join(view, "tmp"), "view",
                         ["packaging/release.sh", "--no-test", *options, "/tmp/out"]) != 0:
            raise Refused("packaging/release.sh failed (above)")
        files = [name for name in rebuild.entries(dir) if name not in ("SHA256SUMS.asc", tarball + ".asc")]
        out = os.path.join(other, "out")
        self.take(out, os.path.join(self.root, "release"), files)
        left = sorted(set(every_file(out)) - set(files), key=os.fsencode)
        if left:
            raise Refused(f"the rebuild left other files: {' '.join(left)}: refused")
        if not self.same_as_release(os.path.join(self.root, "release"), files):
            return 1
        for name in "SHA256SUMS.asc", tarball + ".asc":
            if os.path.exists(os.path.join(dir, name)):
                print(f"{name}: a signature, which holds the time it was made: left out")

        print(f"### the source tarball, unpacked inside another git repository, built by uid {self.user}",
              flush=True)
        sources = os.path.join(repo, tarball[:-len(".tar.gz")])
        if self.as_other(sources, home_tmp, "-", ["packaging/workflow.sh", "release"]) != 0:
            raise Refused("packaging/workflow.sh release failed (above)")
        presets = [match.group(1) for match in map(PRESET.match, output(
            ["cmake", "--workflow", "--list-presets"]).splitlines()) if match and match.group(1) != "release-source"]
        for preset in presets:
            kind, request = self.attached.get(preset, (None, None))
            variables = kind.variables(request) if kind else []
            if self.as_other(sources, home_tmp, "-", [*variables, "packaging/workflow.sh", "--no-test", preset],
                             stdout=subprocess.DEVNULL) != 0:
                raise Refused(f"packaging/workflow.sh --no-test {preset} failed (above)")
        # Every file SHA256SUMS lists but the tarball, from the build that made it.
        packages = [name for _, name in rebuild.checksum_lines(os.path.join(dir, "SHA256SUMS")) if name != tarball]
        builds = sorted(glob.glob(os.path.join(glob.escape(sources), "build-release*")))
        for package in packages:
            made = [build for build in builds if os.path.lexists(os.path.join(build, package))]
            if len(made) != 1:
                raise Refused(f"{sources}/build-release*/{package}: made by {len(made)} builds of the tarball, not"
                              " one: refused")
            self.take(made[0], os.path.join(self.root, "from-tarball"), [package])
        if not self.same_as_release(os.path.join(self.root, "from-tarball"), packages):
            return 1
        print(f"{NAME}: every file the same")
        return 0


def every_file(folder):
    """The path in folder of everything in it but folders (find ! -type d)."""
    found = []
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            found += [os.path.join(entry.name, name) for name in every_file(entry.path)]
        else:
            found.append(entry.name)
    return found


def end_all():
    """Kills every other process of this PID namespace, whose first process
    this is, until none is left; names those still there after 10 s."""
    for _ in range(100):
        left = [pid for pid in procs.pids() if pid != os.getpid()]
        if not left:
            return True
        try:
            os.kill(-1, signal.SIGKILL)
        except ProcessLookupError:
            pass
        reap()
        time.sleep(0.1)
    say("processes still there after 10 s, KILL sent every 0.1 s:", *map(str, left))
    return False


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)
    if argv[1:2] == ["--other"] and len(argv) > 8:
        work, uid, gid, view, folder, tmp = argv[2:8]
        return other(work, int(uid), int(gid), view, folder, tmp, argv[8:])
    if len(argv) != 6:
        print("usage: rebuild_inside.py WORK UID GID TARBALL LOCK_FD (run by .ci/release/rebuild.py)",
              file=sys.stderr)
        return 2
    procs.exit_on_signals()
    os.umask(0o022)
    os.chdir(rebuild.TOP)
    inside = Inside(argv[1], int(argv[2]), int(argv[3]), argv[4])
    try:
        return inside.run()
    except Refused as why:
        say(why)
        return 1
    finally:
        for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
            signal.signal(number, signal.SIG_IGN)
        end_all()
        subprocess.run(["rm", "-rf", "--one-file-system", inside.other, inside.root,
                        os.path.join(inside.work, "chroot")])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

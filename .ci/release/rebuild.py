#!/usr/bin/python3
"""rebuild.py --key KEYRING DIR | --unsigned DIR, typed as .ci/rebuild.sh
(which only runs this): the release assets in DIR, made by
packaging/release.sh, are checked, then made again by someone else, and
every file must come out the same. KEYRING is the release key as
`gpg --export` writes it, for a folder release.sh made with --sign;
--unsigned is for one made without it. It needs no root and changes nothing
on the machine; as root it runs the same way.
It works in a folder of its own, segundos-rebuild.XXXXXXXX (0700, made by
Python's tempfile.mkdtemp) in $TMPDIR (/tmp where it is unset or empty).
TMPDIR is refused, with the reason, before anything is made in it, where it
is no folder, where a symbolic link on its way is neither the caller's nor
root's, or where a folder on the way to it, once the links are followed, is
neither the caller's nor root's, or may be written by others and has no
sticky bit; a TMPDIR no folder can be made in stops it with the system's
reason, and nothing is left.
Nothing of DIR is unpacked or run before all of this holds, in this order:
  - with --key, DIR has a SHA256SUMS.asc; with --unsigned, DIR has no
    signature at all (a signed folder is refused: check it with --key);
  - every entry of DIR is a regular file, copied into the run's folder
    (opened without following a link, and found a regular file once
    opened): only the copies are checked and used from here on, so that
    nothing swapped in DIR afterwards is taken;
  - with --key, SHA256SUMS.asc is a good signature of SHA256SUMS by a key
    of KEYRING (gpgv --keyring), before any other file is looked into;
  - each line of SHA256SUMS is "SHA-256  NAME" of a plain file name; each
    file it lists is in DIR with that checksum; every other file of DIR is
    SHA256SUMS.asc, the source tarball's .asc, a NAME.sha256 that holds
    exactly the line of SHA256SUMS for NAME, or toolchain.txt (which
    release.sh writes after SHA256SUMS; only compared, below); any other is
    refused, and named;
  - SHA256SUMS lists one source tarball, segundos-VERSION.tar.gz; with
    --key, its .asc is a good signature of it by a key of KEYRING;
  - every member of the source tarball is a regular file, a folder, or a
    link that stays inside its folder segundos-VERSION (.ci/release/tar-members.py,
    which reads the tarball without unpacking it): a device, a FIFO, an
    absolute link or one that leaves the folder is refused, and named.
The first process of the rebuild's namespaces (unshare) starts only then.
Someone else is a subordinate id of the caller's: the first range of
/etc/subuid and of /etc/subgid for the caller's name or uid, whose first
id is taken as both inside and outside (newuidmap, newgidmap); as root,
which may write any map, the first id past every range of those files,
past login.defs' SUB_UID_MAX and SUB_GID_MAX (where useradd hands ranges
out), past every id of /etc/passwd and /etc/group and past the 65536 ids
root's fresh systems take (.ci/lib/userns.py), so that no account, no
user's range and no other check's process holds it. No account is looked up or added. A user
namespace maps the caller to root and that id to itself, and nothing
else: a child of this program makes it (unshare(2)) and waits until this
program has written its maps. In it, unshare(1) makes mount, PID, UTS, IPC
and network namespaces of its own (no network but a loopback left down),
where the caller's side of the rebuild runs as that namespace's root
(.ci/release/rebuild_inside.py, whose header says what it checks and how),
and all of the other user's under that id.
Two runs side by side share the id where they share a caller, and neither
reaches the other's: each run's PID namespace holds all of its processes
(its /proc shows no other), the other user's folders are reached only
through mounts of the run's own (the run's folder on the machine is the
caller's, 0700), its /tmp, /var/tmp, /dev/shm and /run are its own, and
so are its IPC and network (abstract sockets); only the kernel's keyring
of that id is shared, which no build uses. So no lock keeps them apart,
and no slice of the range is taken for each. Each run holds a lock
(flock(2)) on its folder's record, "UID GID" (the other user's ids), for
as long as any process of it is left but the other user's; at the end, on
any exit, INT, TERM or HUP, the namespaces end (their first process, told
by TERM, ends every process in them, and with the last one go every mount
made in them), and once the lock is free the run's folder is removed, from
inside a user namespace of the same map where the other user's files are
left. The namespaces end, too, when this program is killed outright
(unshare takes KILL as its parent dies, prctl PR_SET_PDEATHSIG set before
it runs, and its child TERM). A run killed outright leaves its folder: the
next run in the same TMPDIR removes each folder of the caller's whose lock
no process holds, and says so, and names each one it leaves alone (the
folder of a run still going, or one it cannot tell).
Needs gpgv, Debian's python3, unshare, newuidmap and newgidmap (but as
root), setpriv, chroot, mount, localedef, git, rpm, osslsigncode (which
takes the Windows files' signatures off DIR's) and disorderfs (FUSE:
/dev/fuse); the kernel must let an ordinary user make a user namespace.
"""
import ctypes
import fcntl
import glob
import hashlib
import os
import pwd
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
# The files of .ci this one runs or imports, each by one path.
INSIDE = os.path.join(HERE, "rebuild_inside.py")
TAR_MEMBERS = os.path.join(HERE, "tar-members.py")
PROCS = os.path.join(TOP, ".ci", "lib", "procs.py")

sys.path.insert(0, os.path.dirname(PROCS))
import procs  # noqa: E402
import userns  # noqa: E402

NAME = "rebuild.sh"
PYTHON = "/usr/bin/python3"
CLONE_NEWUSER = 0x10000000
PR_SET_PDEATHSIG = 1
SUM_LINE = re.compile(r"([0-9a-f]{64})  ([A-Za-z0-9][A-Za-z0-9._+~-]*)")
TARBALL = re.compile(r"segundos-[0-9]+\.[0-9]+\.[0-9]+\.tar\.gz")
SIGNED_TARBALL = re.compile(r"segundos-[0-9.]+\.tar\.gz\.asc")


class Refused(Exception):
    """What stops the rebuild, said on standard error; exit status 1."""


def say(*words):
    print(NAME + ":", *words, file=sys.stderr, flush=True)


def kind_of(mode):
    """The kind of file of mode, in the words of stat -c %F."""
    for test, kind in ((stat.S_ISREG, "regular file"), (stat.S_ISDIR, "directory"),
                       (stat.S_ISLNK, "symbolic link"), (stat.S_ISFIFO, "fifo"),
                       (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "character special file"),
                       (stat.S_ISBLK, "block special file")):
        if test(mode):
            return kind
    return "weird file"


def copy_regular(source, target, shown=None):
    """Copies the regular file source to the new file target: opened without
    following a link, and refused (named as shown) where it is no regular
    file once opened."""
    shown = shown or source
    try:
        fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"{shown}: {error.strerror}: refused")
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused(f"{shown}: not a regular file once opened: refused")
        out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            while True:
                block = os.read(fd, 1 << 20)
                if not block:
                    break
                while block:
                    block = block[os.write(out, block):]
        finally:
            os.close(out)
    finally:
        os.close(fd)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def checksum_lines(path):
    """The lines of the checksum file path, each (SHA-256, NAME), in order;
    a line that is not one raises Refused with its text."""
    with open(path, "rb") as file:
        text = file.read().decode("utf-8", errors="surrogateescape")
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    found = []
    for line in lines:
        match = SUM_LINE.fullmatch(line)
        if not match:
            raise Refused(f"a line that is not \"SHA-256  NAME\" of a file of the folder: {line!r}")
        found.append((match.group(1), match.group(2)))
    return found


def entries(folder):
    """The names in folder, as bytes sort them (LC_ALL=C)."""
    return sorted(os.listdir(folder), key=os.fsencode)


def first_subordinate(path, user, uid):
    """The first id of the first range of the subordinate id file path
    (/etc/subuid, /etc/subgid) of user (a name, or None) or uid, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            for line in file:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 3 and (fields[0] == user or fields[0] == str(uid)) and \
                        fields[1].isdigit() and fields[2].isdigit() and int(fields[2]) > 0:
                    return int(fields[1])
    except OSError:
        pass
    return None


def try_lock(path, seconds=0.0):
    """Whether a lock on path could be taken (and let go) within seconds."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        limit = time.monotonic() + seconds
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                if time.monotonic() >= limit:
                    return False
                time.sleep(0.1)
    finally:
        os.close(fd)


def exit_status(code):
    """A subprocess's status as a shell gives it: 128 + N for signal N."""
    return 128 - code if code < 0 else code


class Rebuild:
    def __init__(self):
        self.caller = os.geteuid()
        self.work = None
        self.lock_fd = None
        self.waiter = None
        self.other = None  # (uid, gid)

    # The user namespaces.

    def in_user_namespace(self, uid, gid, argv, keep_fd=None):
        """Runs argv in a new user namespace that maps the caller to root and
        uid and gid each to itself, and waits for it; its exit status. Where
        the maps cannot be written, says so, and the status is 1. keep_fd
        is left open for argv."""
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        parent = os.getpid()
        child = os.fork()
        if child == 0:
            try:
                os.close(ready_r)
                os.close(go_w)
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.unshare(CLONE_NEWUSER) != 0:
                    say(f"unshare(CLONE_NEWUSER): {os.strerror(ctypes.get_errno())}")
                    os._exit(1)
                os.write(ready_w, b"u")
                os.close(ready_w)
                if os.read(go_r, 1) != b"g":
                    os._exit(1)
                os.close(go_r)
                # KILLed as this program's parent side dies, however it ends.
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                if os.getppid() != parent:
                    os._exit(1)
                if keep_fd is not None:
                    os.set_inheritable(keep_fd, True)
                os.execvp(argv[0], argv)
            except OSError as error:
                say(f"{argv[0]}: {error.strerror}")
            except BaseException:
                pass
            os._exit(127)
        self.waiter = child
        os.close(ready_w)
        os.close(go_r)
        status = 0
        try:
            if os.read(ready_r, 1) == b"u":
                if not self.write_maps(child, uid, gid):
                    say(f"no user namespace with uid {uid} and gid {gid} could be made (above)")
                    os.kill(child, signal.SIGKILL)
                    status = 1
                else:
                    os.write(go_w, b"g")
        finally:
            os.close(ready_r)
            os.close(go_w)
        code = exit_status(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        self.waiter = None
        return status or code

    def write_maps(self, pid, uid, gid):
        """Maps the caller to root and uid, gid each to itself, in the user
        namespace of pid; False where it could not."""
        try:
            if self.caller == 0:
                # Each map in one write, as the kernel takes it.
                for name, other in (("uid_map", uid), ("gid_map", gid)):
                    fd = os.open(f"/proc/{pid}/{name}", os.O_WRONLY | os.O_CLOEXEC)
                    try:
                        os.write(fd, f"0 0 1\n{other} {other} 1\n".encode())
                    finally:
                        os.close(fd)
                return True
            for command in (["newuidmap", str(pid), "0", str(self.caller), "1", str(uid), str(uid), "1"],
                            ["newgidmap", str(pid), "0", str(os.getegid()), "1", str(gid), str(gid), "1"]):
                if subprocess.run(command).returncode != 0:
                    return False
            return True
        except OSError as error:
            say(f"the maps of process {pid}: {error.strerror}")
            return False

    def remove_folder(self, folder, uid, gid):
        """Removes the run's folder, whose other user had uid and gid: from a
        user namespace that maps them where files of theirs are left."""
        remove = ["rm", "-rf", "--one-file-system", "--", folder]
        subprocess.run(remove, stderr=subprocess.DEVNULL)
        if not os.path.lexists(folder):
            return 0
        return self.in_user_namespace(uid, gid, remove)

    def cleanup(self):
        for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
            signal.signal(number, signal.SIG_IGN)
        # The namespaces' first process takes TERM from unshare once it is gone.
        if self.waiter is not None:
            try:
                os.kill(self.waiter, signal.SIGKILL)
                os.waitpid(self.waiter, 0)
            except OSError:
                pass
            self.waiter = None
        if self.work is None:
            return
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None
        run = os.path.join(self.work, "run")
        if os.path.isfile(run) and not try_lock(run, 120):
            say(f"{self.work}: the rebuild's processes still there after 120 s: left")
        elif self.other is not None:
            self.remove_folder(self.work, *self.other)
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", "--", self.work])

    # The checks, then the rebuild.

    def tmpdir(self):
        """TMPDIR, once every link on its way is the caller's or root's, and
        every folder on the way to where it leads the caller's or root's,
        and writable by others only with the sticky bit."""
        tmpdir = os.environ.get("TMPDIR") or "/tmp"
        if not tmpdir.startswith("/"):
            raise Refused(f"TMPDIR {tmpdir}: not an absolute path: refused")
        path = ""
        for part in tmpdir.split("/"):
            if not part:
                continue
            path += "/" + part
            if os.path.islink(path):
                owner = os.lstat(path).st_uid
                if owner not in (self.caller, 0):
                    raise Refused(f"TMPDIR {tmpdir}: {path} is a symbolic link (to {os.readlink(path)}) of uid"
                                  f" {owner}, neither yours (uid {self.caller}) nor root's: refused")
        try:
            resolved = os.path.realpath(tmpdir, strict=True)
        except OSError:
            raise Refused(f"TMPDIR {tmpdir}: no such folder: refused")
        if not os.path.isdir(resolved):
            raise Refused(f"TMPDIR {tmpdir}: not a folder: refused")
        path = resolved
        while True:
            info = os.stat(path)
            if info.st_uid not in (self.caller, 0):
                raise Refused(f"TMPDIR {tmpdir}: {path} is owned by uid {info.st_uid}, neither yours"
                              f" (uid {self.caller}) nor root's: refused")
            if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
                raise Refused(f"TMPDIR {tmpdir}: {path} may be written by others (mode"
                              f" {stat.S_IMODE(info.st_mode):o}, no sticky bit): refused")
            if path == "/":
                return resolved
            path = os.path.dirname(path)

    def verify(self, signature, data):
        """Whether signature of DIR is a good signature of data by a key of
        KEYRING."""
        said = subprocess.run(["gpgv", "--homedir", os.path.join(self.work, "checked", "gpgv"), "--status-fd",
                               "1", "--keyring", self.keyring, os.path.join(self.dir, signature),
                               os.path.join(self.dir, data)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = said.stdout.decode(errors="replace").splitlines()
        valid = [line.split()[2] for line in lines if line.startswith("[GNUPG:] VALIDSIG ") and
                 len(line.split()) > 2]
        if said.returncode != 0 or not valid:
            say(f"{self.given}/{signature}: not a good signature of {data} by a key of {self.keyring} (gpgv):")
            for line in lines:
                if not line.startswith("[GNUPG:]"):
                    print("  " + line, file=sys.stderr)
            raise Refused(f"{self.given}/{signature}: refused")
        print(f"{signature}: a good signature of {data} by {valid[0]}")

    def arguments(self, argv):
        keyring = unsigned = None
        args = argv[1:]
        while args:
            arg = args[0]
            if arg == "--key":
                if len(args) < 2 or not args[1]:
                    usage("--key needs a KEYRING")
                keyring = args[1]
                args = args[1:]
            elif arg == "--unsigned":
                unsigned = True
            elif arg == "--":
                args = args[1:]
                break
            elif arg.startswith("-"):
                usage(f"{arg}: not an option (--key KEYRING or --unsigned)")
            else:
                break
            args = args[1:]
        if len(args) != 1:
            usage("one DIR, the release folder, is needed")
        if keyring is None and not unsigned:
            usage("--key KEYRING or --unsigned is needed: say how DIR is signed")
        if keyring is not None and unsigned:
            usage("--key and --unsigned together: give one")
        try:
            self.given = os.path.realpath(args[0], strict=True)
        except OSError:
            raise Refused(f"{args[0]}: no such folder")
        if not os.path.isdir(self.given):
            raise Refused(f"{self.given}: not a folder")
        self.keyring = None
        if keyring is not None:
            try:
                self.keyring = os.path.realpath(keyring, strict=True)
            except OSError:
                raise Refused(f"--key {keyring}: no such file")
            if not os.path.isfile(self.keyring):
                raise Refused(f"--key {self.keyring}: not a file")

    def copy_dir(self, tmpdir):
        """Every file of DIR, copied into the run's own folder; only the
        copies are used."""
        try:
            self.work = tempfile.mkdtemp(prefix="segundos-rebuild.", dir=tmpdir)
        except OSError as error:
            raise Refused(f"TMPDIR {tmpdir}: no folder could be made in it ({error.strerror}): refused")
        self.dir = os.path.join(self.work, "checked", "files")
        for folder in "checked", "checked/files", "checked/gpgv":
            os.mkdir(os.path.join(self.work, folder), 0o700)
        self.names = entries(self.given)
        for name in self.names:
            path = os.path.join(self.given, name)
            try:
                mode = os.lstat(path).st_mode
            except OSError as error:
                raise Refused(f"{path}: {error.strerror}: refused")
            if not stat.S_ISREG(mode):
                raise Refused(f"{path}: {kind_of(mode)}, not a regular file: refused")
            copy_regular(path, os.path.join(self.dir, name))

    def check_sums(self):
        """SHA256SUMS and every other file of DIR; the source tarball's name."""
        given, dir = self.given, self.dir
        if not os.path.isfile(os.path.join(dir, "SHA256SUMS")):
            raise Refused(f"{given}/SHA256SUMS: missing: refused")
        listed = {}
        try:
            lines = checksum_lines(os.path.join(dir, "SHA256SUMS"))
        except Refused as why:
            raise Refused(f"{given}/SHA256SUMS: {why}: refused")
        for digest, name in lines:
            if name in listed:
                raise Refused(f"{given}/SHA256SUMS: {name} listed twice: refused")
            listed[name] = digest
        for name, digest in listed.items():
            if not os.path.isfile(os.path.join(dir, name)):
                raise Refused(f"{given}/{name}: listed in SHA256SUMS, and missing: refused")
            found = sha256_of(os.path.join(dir, name))
            if found != digest:
                raise Refused(f"{given}/{name}: its SHA-256 is {found}, SHA256SUMS says {digest}: refused")
        tarballs = [name for name in listed if TARBALL.fullmatch(name)]
        if len(tarballs) != 1:
            raise Refused(f"{given}/SHA256SUMS: lists {len(tarballs)} source tarballs (segundos-VERSION.tar.gz),"
                          " not one: refused")
        tarball = tarballs[0]
        for name in self.names:
            base = name[:-len(".sha256")]
            if name in listed or name in ("SHA256SUMS", "toolchain.txt"):
                continue
            if self.keyring and name in ("SHA256SUMS.asc", tarball + ".asc"):
                continue
            if name.endswith(".sha256") and base in listed:
                with open(os.path.join(dir, name), "rb") as file:
                    if file.read() != f"{listed[base]}  {base}\n".encode():
                        raise Refused(f"{given}/{name}: not the line of SHA256SUMS for {base}: refused")
                continue
            raise Refused(f"{given}/{name}: not listed in SHA256SUMS, and not SHA256SUMS.asc, {tarball}.asc, the"
                          " .sha256 of a file it lists or toolchain.txt: refused")
        print(f"SHA256SUMS: {len(listed)} files, each with its checksum; every .sha256 its line")
        return tarball

    def other_user(self):
        """The other user's uid and gid."""
        try:
            user = pwd.getpwuid(self.caller).pw_name
        except KeyError:
            user = None
        uid = first_subordinate("/etc/subuid", user, self.caller)
        gid = first_subordinate("/etc/subgid", user, self.caller)
        if uid is not None and gid is not None:
            return uid, gid
        if self.caller != 0:
            raise Refused(f"no range of subordinate ids for {user} (uid {self.caller}) in /etc/subuid and"
                          " /etc/subgid, for the other user of the rebuild: root gives one (usermod"
                          " --add-subuids FIRST-LAST --add-subgids FIRST-LAST)")
        # Past the range root's fresh systems and refusals take
        # (userns.py), so that none of their processes is this user's.
        nobody = userns.unused_range() + userns.RANGE
        return nobody, nobody

    def sweep(self, tmpdir):
        """What a run killed outright left in this TMPDIR: a folder of the
        caller's whose record's lock no process holds."""
        for old in sorted(glob.glob(os.path.join(glob.escape(tmpdir), "segundos-rebuild.*"))):
            run = os.path.join(old, "run")
            if old == self.work or not os.path.isdir(old) or os.path.islink(old) or \
                    not os.path.isfile(run) or os.path.islink(run) or os.lstat(old).st_uid != self.caller:
                continue
            try:
                with open(run, encoding="ascii", errors="replace") as file:
                    fields = file.readline().split()
            except OSError:
                fields = []
            if len(fields) < 2 or not fields[0].isdigit() or not fields[1].isdigit():
                say(f"{old}: not a folder of a run this script can tell: left alone")
            elif try_lock(run):
                say(f"{old}: left by a rebuild killed outright (no process holds its lock): removed")
                if self.remove_folder(old, int(fields[0]), int(fields[1])) != 0:
                    say(f"{old}: could not be removed (above)")
            else:
                say(f"{old}: the folder of a rebuild still running (its lock held): left alone")

    def run(self, argv):
        self.arguments(argv)
        tmpdir = self.tmpdir()
        # Before anything else, whether DIR is signed as the options say.
        signatures = [name for name in ["SHA256SUMS.asc"] + [entry for entry in entries(self.given)
                                                             if SIGNED_TARBALL.fullmatch(entry)]
                      if os.path.lexists(os.path.join(self.given, name))]
        if not self.keyring and signatures:
            raise Refused(f"{self.given}/{signatures[0]}: DIR is signed: check it with --key KEYRING (the release"
                          " key, as gpg --export writes it), not --unsigned: refused")
        if self.keyring and not os.path.lexists(os.path.join(self.given, "SHA256SUMS.asc")):
            raise Refused(f"{self.given}/SHA256SUMS.asc: missing: DIR is not signed; for a folder release.sh made"
                          " without --sign, use --unsigned: refused")
        self.copy_dir(tmpdir)

        print(f"### the signatures and checksums of {self.given}", flush=True)
        if self.keyring:
            self.verify("SHA256SUMS.asc", "SHA256SUMS")
        tarball = self.check_sums()
        if self.keyring:
            if not os.path.isfile(os.path.join(self.dir, tarball + ".asc")):
                raise Refused(f"{self.given}/{tarball}.asc: missing, in a signed folder: refused")
            self.verify(tarball + ".asc", tarball)
        top = tarball[:-len(".tar.gz")]
        sys.stdout.flush()
        if subprocess.run([PYTHON, TAR_MEMBERS, tarball, top], cwd=self.dir).returncode != 0:
            raise Refused(f"{self.given}/{tarball}: the members above refused; nothing of it unpacked")
        print(f"{tarball}: regular files, folders and links inside {top} only", flush=True)

        uid, gid = self.other = self.other_user()
        self.sweep(tmpdir)
        # The record, locked before it takes its name: a run that finds it
        # unlocked finds a run that is over.
        record = os.path.join(self.work, "record")
        with open(record, "w", encoding="ascii") as file:
            file.write(f"{uid} {gid}\n")
        self.lock_fd = os.open(record, os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.rename(record, os.path.join(self.work, "run"))
        # The namespaces' first process is told TERM once unshare is gone,
        # and unshare is KILLed once this program is gone, however it ends.
        return self.in_user_namespace(uid, gid, [
            "unshare", "--mount", "--pid", "--fork", "--kill-child=TERM", "--mount-proc", "--uts", "--ipc",
            "--net", "--", PYTHON, INSIDE, self.work, str(uid), str(gid), tarball, str(self.lock_fd)],
            keep_fd=self.lock_fd)


def usage(why):
    say(why)
    print("usage: .ci/rebuild.sh --key KEYRING DIR    (DIR made by packaging/release.sh --sign;"
          " KEYRING: the release key, as gpg --export writes it)", file=sys.stderr)
    print("       .ci/rebuild.sh --unsigned DIR       (DIR made by packaging/release.sh without --sign)",
          file=sys.stderr)
    sys.exit(2)


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)
    procs.exit_on_signals()
    rebuild = Rebuild()
    try:
        return rebuild.run(argv)
    except Refused as why:
        say(why)
        return 1
    finally:
        rebuild.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""release-refusals.py: packaging/release.sh signs only what it built, each
fault planted in a scratch folder and a scratch clone of the last commit.
Another account plants files: id 1 of a user namespace over a range of
ids no account has (.ci/lib/userns.py: an ordinary user's subordinate range,
or for root a range it maps itself), so that this machine sees them owned
by that id, OTHER below. Needs no root; an ordinary user needs 65536
subordinate ids (/etc/subuid, /etc/subgid) and uidmap. Needs gpg.
  Refusals, which stop before any build (each as the caller, with --sign
  and a throwaway key; the refusal must name the folder or file and say
  why, exit 1, leave DIR as it was and sign nothing, no .asc anywhere, and
  start no build):
    - DIR made by OTHER in a folder like /tmp (a sticky 1777 folder
      inside this check's own);
    - DIR below a folder others may write, with no sticky bit;
    - DIR a symbolic link (the caller's, to a folder of the caller's);
    - a link of OTHER's in DIR's path, in the sticky folder;
    - DIR the caller's, empty, but writable by others;
    - DIR not empty;
    - an untracked CMakeUserPresets.json in the tree;
    - a PATH without wixl, msibuild or faketime (each in turn: a folder of
      links to every other command of PATH), which the .msi of
      release-windows needs: the refusal names the tool.
  These are the rows of REFUSALS below, one a fault: a row added there is
  planted, run and checked as these are.
  With a build, in a scratch clone whose CMakePresets.json keeps only the
  `release` workflow, with --no-test:
    - LDFLAGS=-Wl,-z,execstack and CXXFLAGS in the environment: each named
      as dropped, the release made, and the program of its .deb has a stack
      that is not executable (GNU_STACK RW);
    - while that release runs (in a process group of its own, ended on the
      way out), its private folder is 0700 and the caller's, and OTHER can
      neither list it, nor rename it, nor put a file in it; it is gone at
      the end;
    - a commit whose release preset's compiler refuses
      -fstack-protector-strong (refuses-ssp.py, beside this script, a
      wrapper of g++): release.sh stops at the configure, naming the flag,
      and leaves no DIR; the same preset configured by hand (cmake --preset
      release) only says which flags it kept, and exits 0.
The work folder (mktemp -d, 0711: OTHER passes through it to the folders
below) is removed at the end with what gpg started for the key's home.
INT, TERM and HUP end it so, exit 128 + the signal's number; one that comes
during the clean-up is acted on once the clean-up is done.
"""
import collections
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
# The other scripts of the checks this one runs or imports.
PROCS = os.path.join(TOP, ".ci/lib/procs.py")
USERNS = os.path.join(TOP, ".ci/lib/userns.py")
GNUPG_END = os.path.join(TOP, ".ci/release/gnupg-end.py")
CLONE_EDIT = os.path.join(TOP, ".ci/builds/clone-edit.py")
# The compiler that refuses the stack protector.
REFUSES_SSP = os.path.join(HERE, "refuses-ssp.py")

sys.path.insert(0, os.path.dirname(PROCS))
import procs  # noqa: E402
DEVNULL = subprocess.DEVNULL


def run(command, **kwargs):
    """command, which must succeed."""
    status = procs.status_of(command, **kwargs)
    if status != 0:
        raise subprocess.CalledProcessError(status, command)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def say(message):
    print("release-refusals.py: " + message, file=sys.stderr, flush=True)


# The plants of the refusals, each given the run (Run, below).

def made_by_other(r):
    r.as_other("mkdir", r.tmp + "/segundos-made-by-other")


def link_of_mine(r):
    os.mkdir(r.mine + "/real")
    os.symlink(r.mine + "/real", r.mine + "/link")


def link_of_other(r):
    r.as_other("ln", "-s", r.mine, r.tmp + "/planted")


def writable_by_others(r):
    os.mkdir(r.mine + "/everyone")
    os.chmod(r.mine + "/everyone", 0o777)


def not_empty(r):
    os.mkdir(r.mine + "/full")
    write(r.mine + "/full/SHA256SUMS", "an earlier file\n")


def without(tool):
    """The plant of a PATH without TOOL: a folder of links to every other
    command of PATH, {work}/without-TOOL."""
    def plant(r):
        folder = r.work + "/without-" + tool
        os.mkdir(folder)
        for place in os.environ["PATH"].split(":"):
            try:
                names = sorted(os.listdir(place))
            except OSError:
                continue
            for name in names:
                command = os.path.join(place, name)
                if name != tool and not os.path.lexists(os.path.join(folder, name)) and os.access(command, os.X_OK):
                    os.symlink(command, os.path.join(folder, name))
    return plant


def user_presets(r):
    run(["git", "clone", "-q", TOP, r.work + "/with-user-presets"])
    write(r.work + "/with-user-presets/CMakeUserPresets.json", '{"version": 6, "workflowPresets": []}\n')


Refusal = collections.namedtuple("Refusal", "fault plant tree args expected env", defaults=((),))
# The refusals, in turn: the fault; what plants it (None: nothing); the tree
# whose packaging/release.sh runs; its arguments, DIR last; what the refusal
# must say. In each text, {work} is the work folder, {tmp} the sticky folder
# in it, {open} the one anyone may write, {mine} the caller's, {src} the
# scratch clone, {key} the throwaway key, {other} OTHER's uid and {uid} the
# caller's; then what the environment holds beside it, (NAME, VALUE) pairs
# with the same names. GNUPGHOME is the key's home.
REFUSALS = (
    Refusal("DIR made by uid {other}", made_by_other, "{src}", ("--sign", "{key}", "{tmp}/segundos-made-by-other"),
            "{tmp}/segundos-made-by-other: DIR is owned by uid {other}, not by the caller (uid {uid}): refused"),
    Refusal("DIR below a folder others may write", None, "{src}", ("--sign", "{key}", "{open}/release"),
            "{open}: a folder above DIR that group or others may write (mode 777) and with no sticky bit: refused"),
    Refusal("DIR a symbolic link", link_of_mine, "{src}", ("--sign", "{key}", "{mine}/link"),
            "{mine}/link: a symbolic link (to {mine}/real); DIR must be a folder, not a link: refused"),
    Refusal("a link of uid {other} in DIR's path", link_of_other, "{src}", ("--sign", "{key}", "{tmp}/planted/release"),
            "{tmp}/planted: a symbolic link (to {mine}) of uid {other}, in the path of DIR"),
    Refusal("DIR writable by others", writable_by_others, "{src}", ("--sign", "{key}", "{mine}/everyone"),
            "{mine}/everyone: DIR may be written by group or others (mode 777): refused"),
    Refusal("DIR not empty", not_empty, "{src}", ("--sign", "{key}", "{mine}/full"),
            "{mine}/full: DIR is not empty: refused"),
    Refusal("an untracked CMakeUserPresets.json", user_presets, "{work}/with-user-presets",
            ("--sign", "{key}", "{mine}/new"),
            "{work}/with-user-presets/CMakeUserPresets.json: its presets would join the release's: move it away"),
    *(Refusal(f"no {tool} on PATH", without(tool), "{src}", ("--sign", "{key}", f"{{mine}}/no-{tool}"),
              f"the Windows installer (.msi) needs {tool}, which is not installed",
              (("PATH", f"{{work}}/without-{tool}"),))
      for tool in ("wixl", "msibuild", "faketime")),
)


def state_of(path):
    """How DIR is: its owner, mode and kind (of the link itself, where it is
    one), and what it holds; None where there is nothing."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    kind = "symbolic link" if stat.S_ISLNK(st.st_mode) else "folder" if stat.S_ISDIR(st.st_mode) else "file"
    try:
        held = sorted(os.listdir(path))
    except OSError:
        held = []
    return " ".join(["%d %o %s" % (st.st_uid, stat.S_IMODE(st.st_mode), kind), *held])


class Run:
    def __init__(self, work, other):
        self.work, self.other = work, other
        self.tmp, self.open, self.mine = work + "/tmp", work + "/open", work + "/mine"
        self.src, self.gnupg = work + "/src", work + "/gnupg"
        self.key = None
        self.failed = False
        self.background = None

    def names(self):
        return dict(work=self.work, tmp=self.tmp, open=self.open, mine=self.mine, src=self.src, key=self.key,
                    other=self.other, uid=os.geteuid())

    def as_other(self, *command, **kwargs):
        run([USERNS, "run", "1", *command], **kwargs)

    def other_reaches(self, *command, err):
        """Whether OTHER's command succeeds; what it says in err."""
        with open(err, "wb") as f:
            return procs.status_of([USERNS, "run", "1", *command], stdout=DEVNULL, stderr=f) == 0

    def fail(self, message):
        say(message)
        self.failed = True

    def signatures(self):
        """Every .asc below the work folder, but in the key's home."""
        found = []
        for root, folders, files in os.walk(self.work):
            if root == self.work and "gnupg" in folders:
                folders.remove("gnupg")
            found += [os.path.join(root, name) for name in files if name.endswith(".asc")]
        return sorted(found)

    def refused(self, row):
        """The row's fault planted, then its release.sh run: refused with
        status 1 and a message holding its text, DIR as before, no
        signature made below the work folder, no build started."""
        names = self.names()
        fault = row.fault.format(**names)
        tree = row.tree.format(**names)
        args = [arg.format(**names) for arg in row.args]
        expected = row.expected.format(**names)
        if row.plant:
            row.plant(self)
        before = state_of(args[-1])
        out, said_path = self.work + "/out", self.work + "/said"
        with open(out, "wb") as stdout, open(said_path, "wb") as stderr:
            env = dict(os.environ, GNUPGHOME=self.gnupg, **{name: value.format(**names) for name, value in row.env})
            status = procs.status_of([tree + "/packaging/release.sh", *args], env=env, stdout=stdout, stderr=stderr)
        said = read(said_path)
        after = state_of(args[-1])
        signatures = self.signatures()
        if status != 1 or expected not in said or before != after or signatures or \
                re.search(r"^### ", read(out), re.M):
            self.fail("%s: not refused as it should be (status %d; said: %s; DIR before: %s, after: %s;"
                      " signatures: %s)" % (fault, status, said.rstrip("\n"), before, after,
                                            " ".join(signatures) or "none"))
        else:
            print("%s: refused, status 1: %s" % (fault, " ".join(line for line in said.splitlines()
                                                                 if expected in line)), flush=True)

    def start_background(self, command, log, env):
        """command, in a process group of its own whose id is its pid, its
        output into log; ended by end_background."""
        grace = grace_seconds()
        inner = max(1.0, grace * 2 / 3 - min(5.0, grace / 4))
        env = dict(env, SEGUNDOS_GRACE=("%.3f" % inner).rstrip("0").rstrip("."))
        with open(log, "wb") as f:
            self.background = subprocess.Popen(command, process_group=0, stdin=DEVNULL, stdout=f,
                                               stderr=subprocess.STDOUT, env=env)

    def background_ended(self):
        """Whether the command in the background has ended (not yet reaped:
        its group's id stays taken)."""
        return os.waitid(os.P_PID, self.background.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is not None

    def end_background(self, wait):
        """Waits for the command in the background where wait, then ends what
        is left of its group (TERM, KILL once the grace has passed), reaps it
        and returns its status."""
        process, self.background = self.background, None
        try:
            if wait:
                os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        finally:
            grace = grace_seconds()
            procs.end(lambda: procs.of_group(process.pid), grace, min(5.0, grace / 4))
            process.wait()
        status = process.returncode
        return 128 - status if status < 0 else status

    def cleanup(self):
        if self.background:
            self.end_background(wait=False)
        if os.path.isdir(self.gnupg):
            subprocess.run([GNUPG_END, self.gnupg])
        subprocess.run(["rm", "-rf", "--one-file-system", self.work])

    def commit(self, message):
        run(["git", "-C", self.src, "-c", "user.name=CI", "-c", "user.email=ci@segundos.invalid", "commit", "-qam",
             message])

    def main(self):
        run(["git", "clone", "-q", TOP, self.src])
        os.mkdir(self.gnupg, 0o700)
        env = dict(os.environ, GNUPGHOME=self.gnupg)
        run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
             "segundos refusals <refusals@segundos.invalid>", "ed25519", "sign", "never"], env=env, stderr=DEVNULL)
        listing = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env,
                                 stdout=subprocess.PIPE, stderr=DEVNULL, text=True, check=True).stdout
        self.key = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        # The folders of the plants: one like /tmp, and one anyone may write.
        for folder in self.tmp, self.open, self.mine:
            os.mkdir(folder)
        os.chmod(self.tmp, 0o1777)
        os.chmod(self.open, 0o777)
        for row in REFUSALS:
            self.refused(row)

        # The scratch clone with the `release` workflow only.
        run([CLONE_EDIT, "keep-workflows", self.src + "/CMakePresets.json", "release"])
        self.commit("The release workflow only")
        self.build()
        self.refused_compiler()
        if self.failed:
            return 1
        print("release-refusals.py: every fault refused")
        return 0

    def build(self):
        print("### release.sh --no-test with LDFLAGS=-Wl,-z,execstack CXXFLAGS=-O0, TMPDIR a sticky 1777 folder",
              flush=True)
        log = self.work + "/release.log"
        self.start_background([self.src + "/packaging/release.sh", "--no-test", self.mine + "/release"], log,
                              dict(os.environ, TMPDIR=self.tmp, LDFLAGS="-Wl,-z,execstack", CXXFLAGS="-O0"))
        # Its private folder, once it holds the clone's build folder.
        private = None
        for _ in range(600):
            private = self.private_folder()
            if private and os.path.isdir(private + "/src/build-release") or self.background_ended():
                break
            time.sleep(0.1)
        if not private:
            self.fail("no private folder of release.sh appeared in " + self.tmp)
        else:
            st = os.stat(private)
            state = "%s %o" % (user_name(st.st_uid), stat.S_IMODE(st.st_mode))
            reached = []
            if self.other_reaches("ls", private, err=self.work + "/ls"):
                reached.append("listed it")
            if self.other_reaches("mv", private, self.tmp + "/swapped", err=self.work + "/mv"):
                reached.append("renamed it")
            if self.other_reaches("touch", private + "/stage/planted", err=self.work + "/touch"):
                reached.append("wrote in it")
            if state != "%s 700" % user_name(os.geteuid()) or reached:
                self.fail("the private folder %s is %s, and uid %s %s"
                          % (private, state, self.other, " ".join(reached) or "did nothing"))
            else:
                print("private folder %s: %s; uid %s:" % (private, state, self.other))
                for name in "ls", "mv", "touch":
                    for line in read(self.work + "/" + name).splitlines():
                        print("  " + line)
                sys.stdout.flush()
        status = self.end_background(wait=True)
        said = read(log)
        if status != 0:
            sys.stderr.write("".join(said.splitlines(keepends=True)[-30:]))
            say("release.sh failed (status %d)" % status)
            sys.exit(1)
        for name in "LDFLAGS", "CXXFLAGS":
            dropped = [line for line in said.splitlines() if line.startswith("release.sh: %s dropped: " % name)]
            if dropped:
                print("\n".join(dropped), flush=True)
            else:
                self.fail("release.sh did not name %s as dropped" % name)
        if private and os.path.lexists(private):
            self.fail("release.sh left its private folder " + private)
        debs = sorted(name for name in os.listdir(self.mine + "/release") if re.fullmatch(r"segundos_.*_amd64\.deb",
                                                                                          name))
        if len(debs) != 1:
            self.fail("%s holds %d amd64 .debs, not one" % (self.mine + "/release", len(debs)))
        else:
            os.mkdir(self.work + "/deb")
            run(["dpkg-deb", "-x", self.mine + "/release/" + debs[0], self.work + "/deb"])
            headers = subprocess.run(["readelf", "-lW", self.work + "/deb/usr/bin/segundos"], stdout=subprocess.PIPE,
                                     text=True, check=True).stdout
            stack = " ".join(fields[6] for fields in map(str.split, headers.splitlines())
                             if len(fields) > 6 and fields[0] == "GNU_STACK")
            if stack != "RW":
                self.fail("the released program's stack is %s, not RW: LDFLAGS reached the link" % stack)
            else:
                print("the program of %s: GNU_STACK %s" % (debs[0], stack), flush=True)
        mode = stat.S_IMODE(os.stat(self.mine + "/release").st_mode)
        if mode != 0o755:
            self.fail("the DIR release.sh made is %o, not 755" % mode)

    def refused_compiler(self):
        print("### a release preset whose compiler refuses -fstack-protector-strong", flush=True)
        shutil.copy(REFUSES_SSP, self.src + "/refuses-ssp")
        os.chmod(self.src + "/refuses-ssp", 0o755)
        run([CLONE_EDIT, "compiler", self.src + "/CMakePresets.json", "release", "${sourceDir}/refuses-ssp"])
        run(["git", "-C", self.src, "add", "refuses-ssp"])
        self.commit("A compiler that refuses the stack protector")
        log = self.work + "/refused.log"
        refused = self.mine + "/refused"
        with open(log, "wb") as f:
            status = procs.status_of([self.src + "/packaging/release.sh", "--no-test", refused], stdout=f,
                               stderr=subprocess.STDOUT)
        lines = read(log).splitlines()
        said = " ".join(" ".join(lines[i:i + 4]) for i, line in enumerate(lines)
                        if "SEGUNDOS_HARDENING_REQUIRED is ON" in line)
        said = re.sub(r" +", " ", said)
        if status == 0 or "refuses -fstack-protector-strong" not in said or os.path.lexists(refused):
            sys.stderr.write("\n".join(lines[-20:]) + "\n")
            self.fail("release.sh did not stop at the configure for the refused stack protector (status %d; DIR %s)"
                      % (status, "left" if os.path.lexists(refused) else "gone"))
        else:
            print("release.sh: status %d, no DIR left: %s" % (status, said), flush=True)
        log = self.work + "/by-hand.log"
        with open(log, "wb") as f:
            status = procs.status_of(["cmake", "--preset", "release", "--fresh"], cwd=self.src, stdout=f,
                               stderr=subprocess.STDOUT)
        lines = read(log).splitlines()
        said = "\n".join(line for line in lines if "segundos: hardening:" in line)
        if status != 0 or not said or "stack-protector" in said:
            sys.stderr.write("\n".join(lines[-20:]) + "\n")
            self.fail("cmake --preset release by hand: status %d, not 0 with a message only" % status)
        else:
            print("cmake --preset release by hand: status 0, a message only:" + said, flush=True)

    def private_folder(self):
        """The private folder of release.sh in the sticky folder: the
        caller's, a folder and no link; None while there is none."""
        for name in sorted(os.listdir(self.tmp)):
            path = os.path.join(self.tmp, name)
            st = os.lstat(path)
            if name.startswith("segundos-release.") and st.st_uid == os.geteuid() and stat.S_ISDIR(st.st_mode):
                return path
        return None


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def grace_seconds():
    """SEGUNDOS_GRACE, as packaging/in-group.sh reads it: 60 where unset."""
    grace = os.environ.get("SEGUNDOS_GRACE", "60")
    if not (re.fullmatch(r"[0-9]+(\.[0-9]+)?", grace) and re.search("[1-9]", grace)):
        say('SEGUNDOS_GRACE is "%s", not a number of seconds above 0' % grace)
        sys.exit(2)
    return float(grace)


def main():
    if len(sys.argv) != 1:
        print("usage: .ci/release/release-refusals.py", file=sys.stderr)
        return 2
    grace_seconds()
    os.chdir(TOP)
    # OTHER, as this machine sees it (its uid, then its gid).
    ids = subprocess.run([USERNS, "uid", "1"], stdout=subprocess.PIPE, text=True)
    if ids.returncode != 0:
        return 2
    other = ids.stdout.split()[0]
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    this = Run(work, other)
    status = 1
    try:
        # Others may pass through, to the folders below, not list it.
        os.chmod(work, 0o711)
        status = this.main()
    finally:
        caught = procs.hold_signals()
        this.cleanup()
    return 128 + caught[0] if caught else status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""msi.py [--plant FAULT] --newer NEWER DIR: the Windows Installer package
of the release folder DIR (packaging/release.sh),
segundos-VERSION-windows-x86_64.msi, installed, run, upgraded to the .msi of
the release folder NEWER and removed under Wine, then installed and removed
by the READMEs' own commands, each scenario in a Wine prefix of its own in
TMPDIR (check.py gives the check its own):

  install  a silent install (msiexec /i /qn) ends with status 0; the folder
           Program Files\\segundos holds the zip's files and nothing else,
           byte for byte; the system PATH is the one before with that folder
           added at the end; `segundos` typed in a new console (cmd.exe /c)
           in another folder finds it on PATH and writes the bytes of
           tests/output-123456, CR LF for LF; the installed programs list one
           segundos, of this version and the publisher CPACK_PACKAGE_VENDOR
           of cmake/packaging.cmake; the Start menu entry segundos.lnk is in
           the folder Windows Installer took for ProgramMenuFolder (its log
           says which: Wine's msi gives the user's, Windows the machine's),
           and its command, run in a pty, shows the total and still runs
           seconds later, then is ended; the same .msi again ends with 0 and
           changes nothing; a silent removal (msiexec /x /qn) ends with 0 and
           leaves no file, no PATH entry, no Start menu entry and no registry
           key or value that names segundos or one of the package's codes.
  upgrade  the same install, then the newer .msi over it: status 0, one
           entry in the installed programs, of the newer version, the newer
           zip's files; then the older .msi over the newer is refused, with a
           status that is not 0 and, in its /l*v log, the launch conditions
           failed on the newer product found, and the newer is kept as it
           was; then its removal, as above.
  docs     the msiexec lines of each README's section that DOCS below names
           (.ci/fresh/docs.py picks them, as .ci/fresh/fresh.py does), each
           split as a POSIX shell would (shlex) and run as written, by no
           shell, in a console (cmd.exe) in the folder of the .msi, C:\\lab,
           which holds DIR's .msi under the name the READMEs give it: that
           of the version packaging/tables.py writes in them (the last dated
           entry of CHANGELOG.md), which DIR, a release of the version being
           made, may not be of. Each ends with status 0; after an msiexec /i
           the package is installed (its files, its one entry, the PATH, as
           above), after an msiexec /x removed (as above), and the file an
           /l*v FILE names, in C:\\lab where relative, is not empty. Each
           section must give the three: an install, a removal, an install
           with a log. The sections of the READMEs give the same commands
           (the output says so): they run once, or else each in a prefix of
           its own.

NEWER, a release folder of this commit at a later version, holds the newer
.msi and its zip, segundos-NEWER-windows-x86_64.{msi,zip}: the msi-next
fixture of .ci/CMakeLists.txt makes it once for the run (.ci/builds/
one-version.py --release-at +1 NEWER release-windows: this commit at the next
patch version). Its version must be later than DIR's.

Windows Installer's status is read in the console that ran msiexec
(%ERRORLEVEL%), whole: Wine's own exit status keeps only its low 8 bits.
An install, upgrade or removal that Wine fails fails the check. --plant FAULT
changes a copy of each .msi with msibuild first (FAULTS below), and the check
must then fail, saying why. Each Wine session is ended at the end of its
scenario, however it ends (wineserver -k, then its server folder removed, as
tests/wine-session.sh does), and the scratch folder is removed. Needs wine64
and msitools (msiinfo, msibuild).
"""
import argparse
import glob
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zipfile

sys.dont_write_bytecode = True
CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(CI)
sys.path[:0] = [os.path.join(CI, "lib"), os.path.join(CI, "fresh"), os.path.join(TOP, "packaging")]
import docs  # noqa: E402
import procs  # noqa: E402
import tables  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
FOLDER = r"C:\Program Files\segundos"
# The folder of the .msi, where the READMEs' commands run.
LAB = r"C:\lab"
# The sections of the READMEs that give a lab administrator's msiexec
# commands: (README, its section's title).
DOCS = (
    ("README.md", "Installing it on many PCs"),
    ("README.pt-BR.md", "Instalação em vários PCs"),
)

# What --plant changes in a copy of each .msi (both versions, or the one
# named), as msibuild queries.
FAULTS = {
    "no-path": ("both", ["DELETE FROM `Environment`"]),
    "path-replaced": ("both", ["UPDATE `Environment` SET `Value` = '[INSTALLDIR]'"]),
    "no-shortcut": ("both", ["DELETE FROM `Shortcut`"]),
    "console-closes": ("both", ["UPDATE `Shortcut` SET `Arguments` = '/c \"[#segundos_exe]\"'"]),
    "left-behind": ("both", ["UPDATE `Component` SET `Attributes` = 272 WHERE `Component` = 'README_txt'"]),
    "downgrade-accepted": ("older", ["DELETE FROM `LaunchCondition`"]),
    "upgrade-keeps-older": ("newer", ["DELETE FROM `Upgrade`"]),
}


class Failed(Exception):
    pass


def say(text):
    print(text, flush=True)


def run(command, **kwargs):
    """Runs command, its output kept; fails naming it where it fails."""
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          **kwargs)
    if done.returncode != 0:
        raise Failed("%s: status %d:\n%s" % (" ".join(command), done.returncode,
                                            done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def table(msi, name):
    """The rows of table name of msi, as msiinfo export gives them (three
    header lines), each a list of its fields."""
    lines = run(["msiinfo", "export", msi, name]).split("\n")
    return [line.rstrip("\r").split("\t") for line in lines[3:] if line]


def packed(guid):
    """The GUID as Windows Installer's registry keys name it (each group
    reversed, the last two in pairs)."""
    hexes = guid.strip("{}").replace("-", "").upper()
    return (hexes[7::-1] + hexes[11:7:-1] + hexes[15:11:-1]
            + "".join(hexes[i + 1] + hexes[i] for i in range(16, 32, 2)))


def shell_link(path):
    """(target, arguments) of a Shell Link (.lnk) file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 76 or struct.unpack_from("<I", data)[0] != 76:
        raise Failed("%s: not a shell link" % path)
    flags = struct.unpack_from("<I", data, 20)[0]
    at = 76
    if flags & 0x1:
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:
        size, _, info_flags, _, base = struct.unpack_from("<IIIII", data, at)
        if info_flags & 0x1:
            end = data.index(b"\0", at + base)
            target = data[at + base:end].decode("latin-1")
        at += size
    strings = {}
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            width = 2 if flags & 0x80 else 1
            strings[name] = data[at:at + count * width].decode("utf-16-le" if width == 2 else "latin-1").rstrip("\0")
            at += count * width
    return target, strings.get("arguments", "")


def windows_words(line):
    """The words of a Windows command line, as the C runtime splits it
    (quotes group; no backslash escapes needed here)."""
    return [a or b for a, b in re.findall(r'"([^"]*)"|(\S+)', line)]


def screen(data):
    """The text of what Wine's console wrote to a pty, its escapes undone:
    a cursor moved on N columns is N spaces."""
    text = data.decode("utf-8", errors="replace")
    text = re.sub(r"\x1b\][^\x07]*\x07", "", text)
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


class Prefix:
    """A Wine prefix of a scenario's own, and its session."""

    def __init__(self, work, name):
        self.path = os.path.join(work, "prefix-" + name)
        self.drive = os.path.join(self.path, "drive_c")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith("WINE") and key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # Wine's own messages off; no .NET, no Gecko, no menus of the desktop.
        self.env.update(WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.started = False

    def wine(self, *args, stdin=b"", cwd=None, seconds=300):
        """(status, stdout, stderr) of wine64 args, in a process group that
        is ended with it."""
        self.started = True
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as given:
            given.write(stdin)
            given.seek(0)
            process = subprocess.Popen([WINE, *args], stdin=given, stdout=out, stderr=err, env=self.env,
                                       cwd=cwd or os.path.dirname(self.path), process_group=0)
            try:
                self.wait(process, seconds)
            finally:
                procs.end(lambda: procs.of_group(process.pid), 5, 5)
                process.wait()
            out.seek(0)
            err.seek(0)
            return process.returncode, out.read(), err.read()

    @staticmethod
    def wait(process, seconds):
        limit = time.monotonic() + seconds
        while time.monotonic() < limit:
            if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
                return
            time.sleep(0.1)
        raise Failed("wine64 %s: still running after %d s" % (" ".join(process.args[1:]), seconds))

    def boot(self):
        status, out, err = self.wine("wineboot", "--init")
        if status != 0:
            raise Failed("%s: wineboot --init: status %d: %s" % (self.path, status, (out + err).decode(errors="replace")))

    def unix(self, windows):
        """The Unix path of a path of drive C:."""
        if not re.match(r"(?i)c:\\", windows):
            raise Failed("%s: not on drive C:" % windows)
        return os.path.join(self.drive, *[p for p in windows[3:].split("\\") if p])

    def console(self, words, cwd):
        """The whole status of the command words, run in a console
        (cmd.exe) in the folder cwd (a Unix path of drive C:), read there."""
        line = subprocess.list2cmdline(words) + " & echo status !ERRORLEVEL!"
        status, out, _ = self.wine("cmd.exe", "/v:on", "/c", line, cwd=cwd)
        found = re.search(rb"status (-?\d+)", out)
        if not found:
            raise Failed("%s: no status: %s" % (" ".join(words), out.decode(errors="replace")))
        return int(found.group(1))

    def msiexec(self, what, msi, log):
        """Windows Installer's whole status of msiexec /i or /x msi /qn,
        its /l*v log in log (C:\\NAME), read in the console that ran it."""
        code = self.console(["msiexec", what, "C:\\" + os.path.basename(msi), "/qn", "/l*v", "C:\\" + log],
                            self.drive)
        say("msiexec %s %s /qn: status %d" % (what, os.path.basename(msi), code))
        return code

    def log(self, name):
        with open(os.path.join(self.drive, name), "rb") as f:
            data = f.read()
        return data.decode("utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-8", errors="replace")

    def reg_query(self, key, value=None):
        """reg query's lines of key (or of its value), or None where it has
        none. Under load Wine now and then fails to start a program: a reg
        that fails without saying the key is not there is run again, twice
        at the most, and then fails the check."""
        args = ["reg", "query", key] + (["/v", value] if value else ["/s"])
        for attempt in range(3):
            status, out, err = self.wine(*args)
            if status == 0:
                return out.decode(errors="replace").replace("\r", "")
            if b"Unable to find" in out + err:
                return None
            time.sleep(1)
        raise Failed("wine64 %s: status %d, three times: %s" % (" ".join(args), status,
                                                               (out + err).decode(errors="replace")))

    def path_entries(self):
        lines = self.reg_query(ENVIRONMENT, "PATH") or ""
        found = re.search(r"^[ \t]+PATH[ \t]+REG_(?:EXPAND_)?SZ[ \t]+(.*)$", lines, re.M)
        if not found:
            raise Failed("no system PATH in %s:\n%s" % (ENVIRONMENT, lines))
        return found.group(1).split(";")

    def entries(self):
        """{product code: (DisplayName, DisplayVersion, Publisher)} of the
        installed programs named segundos."""
        listing = self.reg_query(UNINSTALL) or ""
        found = {}
        for block in re.split(r"\n(?=HKEY_)", listing):
            head = re.match(r"HKEY_[^\n]*\\(\{[0-9A-Fa-f-]+\}|[^\\\n]+)\n", block)
            values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*)$", block, re.M))
            if head and values.get("DisplayName", "").lower().startswith("segundos"):
                found[head.group(1).upper()] = (values.get("DisplayName"), values.get("DisplayVersion"),
                                                values.get("Publisher"))
        return found

    def end(self):
        """Ends the session of this prefix: wineserver -k, its end awaited,
        its server folder removed."""
        if not self.started:
            return
        subprocess.run(["timeout", "30", WINESERVER, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["timeout", "30", WINESERVER, "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.isdir(self.path):
            st = os.stat(self.path)
            server = "server-%x-%x" % (st.st_dev, st.st_ino)
            shutil.rmtree("/run/user/%d/wine/%s" % (os.getuid(), server), ignore_errors=True)
            named = os.path.join(self.path, "wineserver")
            if os.path.isfile(named):
                with open(named) as f:
                    folder = f.read().strip()
                if re.fullmatch(r"wine-\w{6}", folder):
                    shutil.rmtree(os.path.join(tempfile.gettempdir(), folder), ignore_errors=True)
        self.started = False


class Package:
    """An .msi and the zip made beside it."""

    def __init__(self, msi, zip_path, version):
        self.msi, self.zip, self.version = msi, zip_path, version
        properties = {row[0]: row[1] for row in table(msi, "Property") if len(row) > 1}
        self.product = properties.get("ProductCode", "").upper()
        self.upgrade = properties.get("UpgradeCode", "").upper()
        self.components = [row[1].upper() for row in table(msi, "Component") if len(row) > 1]
        with zipfile.ZipFile(zip_path) as z:
            self.files = {info.filename.split("/", 1)[1]: z.read(info) for info in z.infolist()
                          if not info.is_dir() and "/" in info.filename}
        if not self.files:
            raise Failed("%s holds no files" % zip_path)

    def codes(self):
        """The codes whose registry keys are the package's own, as they are
        and packed."""
        codes = [c for c in [self.product, self.upgrade] + self.components if c]
        return codes + [packed(c) for c in codes]


class Check:
    def __init__(self, work, publisher, expected):
        self.work, self.publisher, self.expected = work, publisher, expected
        self.prefixes = []

    def prefix(self, name):
        prefix = Prefix(self.work, name)
        self.prefixes.append(prefix)
        say("### scenario %s: Wine prefix %s" % (name, prefix.path))
        prefix.boot()
        return prefix

    def put(self, prefix, package):
        shutil.copy(package.msi, prefix.drive)

    def installed_files(self, prefix, package, when):
        folder = prefix.unix(FOLDER)
        found = {}
        for root, _, names in os.walk(folder):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
        if found != package.files:
            missing = sorted(set(package.files) - set(found))
            other = sorted(n for n in found if n not in package.files or found[n] != package.files[n])
            raise Failed("%s: %s holds not the files of %s byte for byte: missing %s; not the zip's %s"
                         % (when, FOLDER, os.path.basename(package.zip), missing, other))
        say("%s: %s holds the %d files of %s, byte for byte" % (when, FOLDER, len(found),
                                                                os.path.basename(package.zip)))

    def one_entry(self, prefix, package, when):
        entries = prefix.entries()
        wanted = {package.product: ("segundos", package.version, self.publisher)}
        if entries != wanted:
            raise Failed("%s: the installed programs named segundos are %s, not %s" % (when, entries, wanted))
        say("%s: installed programs: segundos %s by %s (%s), and no other segundos"
            % (when, package.version, self.publisher, package.product))

    def path_added(self, prefix, before, when):
        after = prefix.path_entries()
        mine = [e for e in after if e.rstrip("\\").lower() == FOLDER.lower()]
        kept = [e for e in after if e and e not in mine]
        if len(mine) != 1 or after[-1] not in mine or kept != [e for e in before if e]:
            raise Failed("%s: the system PATH is %s; before the install it was %s: not the same with %s added "
                         "once, at the end" % (when, ";".join(after), ";".join(before), FOLDER))
        say("%s: system PATH: %s (the PATH before, %s added at the end)" % (when, ";".join(after), mine[0]))

    def run_from_path(self, prefix, when):
        elsewhere = os.path.join(prefix.drive, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        status, out, err = prefix.wine("cmd.exe", "/c", "segundos", stdin=b"123456\n", cwd=elsewhere)
        if (status, out, err) != (0, self.expected, b""):
            raise Failed("%s: `segundos` in a new console in C:\\elsewhere: status %d, stdout %r, stderr %r; "
                         "expected status 0, stdout %r" % (when, status, out, err, self.expected))
        say("%s: `segundos` in a new console in C:\\elsewhere, 123456 typed: status 0, the %d bytes of "
            "tests/output-123456 with CR LF" % (when, len(out)))

    def start_menu(self, prefix, log, when):
        found = re.search(r"Property\(S\): ProgramMenuFolder = (.*)", prefix.log(log))
        if not found:
            raise Failed("%s: the log %s gives no ProgramMenuFolder" % (when, log))
        menu = found.group(1).strip()
        link = os.path.join(prefix.unix(menu), "segundos.lnk")
        if not os.path.isfile(link):
            raise Failed("%s: no Start menu entry %ssegundos.lnk" % (when, menu))
        target, arguments = shell_link(link)
        say("%s: Start menu entry %ssegundos.lnk: %s %s" % (when, menu, target, arguments))
        return menu, target, arguments

    def run_start_menu(self, prefix, target, arguments, when):
        """The entry's command, in a pty: 123456 typed, the total shown,
        and still running 5 s later; then ended."""
        if not target:
            raise Failed("%s: the Start menu entry has no target" % when)
        master, slave = pty.openpty()
        process = subprocess.Popen([WINE, target, *windows_words(arguments)], stdin=slave, stdout=slave,
                                   stderr=slave, env=prefix.env, cwd=prefix.drive, start_new_session=True)
        os.close(slave)
        data = b""

        def read(seconds, until=None):
            nonlocal data
            limit = time.monotonic() + seconds
            while time.monotonic() < limit and not (until and until(screen(data))):
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        data += os.read(master, 65536)
                    except OSError:
                        return
        try:
            # Typed once Wine's console has the terminal raw: before, the
            # terminal itself would echo it and turn CR into LF.
            read(60, lambda text: "HHMMSS" in text and not termios.tcgetattr(master)[3] & termios.ICANON)
            read(0.5)
            os.write(master, b"123456\r")
            read(60, lambda text: "eh: 45296" in text)
            read(5)
            text = screen(data)
            status = process.poll()
            if "Ototal de segundos eh: 45296" not in text:
                raise Failed("%s: the Start menu entry's console shows no total: %r" % (when, text))
            if status is not None:
                raise Failed("%s: the Start menu entry's console ended (status %d) after the total: %r"
                             % (when, status, text))
            say("%s: the Start menu entry's console shows the total and still runs 5 s later:\n  %s"
                % (when, "\n  ".join(line for line in text.replace("\r", "").split("\n") if line.strip())))
            os.write(master, b"exit\r")
            read(10, lambda _: process.poll() is not None)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            os.close(master)
        say("%s: the console ended by `exit`" % when if process.returncode == 0
            else "%s: the console ended (status %d)" % (when, process.returncode))

    def install(self, prefix, package, log, when):
        self.put(prefix, package)
        code = prefix.msiexec("/i", package.msi, log)
        if code != 0:
            raise Failed("%s: msiexec /i %s /qn: status %d, not 0 (3010 would ask for a restart): Wine's "
                         "Windows Installer failed it (log: %s)" % (when, os.path.basename(package.msi), code,
                                                                  prefix.log(log)[-3000:]))

    def removal(self, prefix, package, before, menu, when):
        code = prefix.msiexec("/x", package.msi, "remove.log")
        if code != 0:
            raise Failed("%s: msiexec /x /qn: status %d, not 0: %s" % (when, code, prefix.log("remove.log")[-3000:]))
        self.removed(prefix, package, before, menu, when)

    def removed(self, prefix, package, before, menu, when):
        """Nothing of package is left: no file, no Start menu entry in menu,
        no PATH entry (the PATH is before), no installed program, no
        registry key or value (the session is ended to read them)."""
        left = []
        if os.path.lexists(prefix.unix(FOLDER)):
            left.append("%s: %s" % (FOLDER, sorted(os.listdir(prefix.unix(FOLDER)))))
        if os.path.lexists(os.path.join(prefix.unix(menu), "segundos.lnk")):
            left.append("the Start menu entry %ssegundos.lnk" % menu)
        after = prefix.path_entries()
        if [e for e in after if e] != [e for e in before if e]:
            left.append("the system PATH %s (before: %s)" % (";".join(after), ";".join(before)))
        if prefix.entries():
            left.append("installed programs %s" % prefix.entries())
        # The registry as Wine keeps it, written out at the session's end.
        prefix.end()
        names = [n.lower() for n in ["segundos"] + package.codes()]
        for hive in "system.reg", "user.reg", "userdef.reg":
            with open(os.path.join(prefix.path, hive), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if any(name in line.lower() for name in names):
                        left.append("%s:%d: %s" % (hive, number, line.strip()))
        if left:
            raise Failed("%s: the removal left:\n  %s" % (when, "\n  ".join(left)))
        emptied = "" if after == before else " (Wine's msi leaves the empty entry where it took it out: %s)" % ";".join(after)
        say("%s: no file, no Start menu entry, no installed program, no PATH entry%s, and no registry "
            "key or value naming segundos or the package's %d codes" % (when, emptied, len(package.codes())))

    def scenario_install(self, package):
        prefix = self.prefix("install")
        try:
            before = prefix.path_entries()
            say("install: system PATH before: %s" % ";".join(before))
            self.install(prefix, package, "install.log", "install")
            self.installed_files(prefix, package, "install")
            self.path_added(prefix, before, "install")
            self.run_from_path(prefix, "install")
            self.one_entry(prefix, package, "install")
            menu, target, arguments = self.start_menu(prefix, "install.log", "install")
            self.run_start_menu(prefix, target, arguments, "install")
            code = prefix.msiexec("/i", package.msi, "again.log")
            if code != 0:
                raise Failed("the same version again: msiexec /i /qn: status %d, not 0" % code)
            self.installed_files(prefix, package, "the same version again")
            self.path_added(prefix, before, "the same version again")
            self.one_entry(prefix, package, "the same version again")
            self.removal(prefix, package, before, menu, "removal")
            return menu
        finally:
            prefix.end()

    def scenario_upgrade(self, older, newer):
        prefix = self.prefix("upgrade")
        try:
            before = prefix.path_entries()
            self.install(prefix, older, "older.log", "upgrade: %s" % older.version)
            self.one_entry(prefix, older, "upgrade: %s" % older.version)
            self.install(prefix, newer, "newer.log", "upgrade: %s over %s" % (newer.version, older.version))
            when = "upgrade: %s over %s" % (newer.version, older.version)
            self.one_entry(prefix, newer, when)
            self.installed_files(prefix, newer, when)
            self.path_added(prefix, before, when)
            menu, _, _ = self.start_menu(prefix, "newer.log", when)
            when = "downgrade: %s over %s" % (older.version, newer.version)
            self.put(prefix, older)
            code = prefix.msiexec("/i", older.msi, "downgrade.log")
            log = prefix.log("downgrade.log")
            if code == 0:
                raise Failed("%s: accepted (status 0)" % when)
            failed = re.search(r"^Action ended [^:]*:\d\d:\d\d: LaunchConditions\. Return value (0|3)\.", log, re.M)
            detected = re.search(r"^Property\(S\): WIX_DOWNGRADE_DETECTED = (\{[0-9A-F-]+\})", log, re.M | re.I)
            if not failed or not detected or detected.group(1).upper() != newer.product:
                raise Failed("%s: status %d, but its log says no launch condition failed on %s found:\n%s"
                             % (when, code, newer.product, log[-3000:]))
            say("%s: refused, status %d; the log: %s; %s" % (when, code, failed.group(0), detected.group(0)))
            self.one_entry(prefix, newer, "%s refused" % when)
            self.installed_files(prefix, newer, "%s refused" % when)
            self.removal(prefix, newer, before, menu, "upgrade: removal of %s" % newer.version)
        finally:
            prefix.end()

    def scenario_docs(self, package, menu, sections, named):
        """The commands of each of sections, (README, title, [(line number,
        command)...]), run as written: once for each that gives other
        commands than those before it, the .msi named named."""
        ran = []
        for readme, title, commands in sections:
            same = [other for other, lines in ran if lines == [c for _, c in commands]]
            if same:
                say("docs: %s's section \"%s\" gives the commands of %s's, run already" % (readme, title, same[0]))
                continue
            if ran:
                say("docs: %s's section \"%s\" gives other commands than %s's" % (readme, title, ran[0][0]))
            ran.append((readme, [c for _, c in commands]))
            self.docs_commands(package, named, menu, readme, title, commands, len(ran))

    def docs_commands(self, package, named, menu, readme, title, commands, number):
        prefix = self.prefix("docs" if number == 1 else "docs-%d" % number)
        try:
            lab = prefix.unix(LAB)
            os.makedirs(lab)
            shutil.copy(package.msi, os.path.join(lab, named))
            say("docs: %s holds %s as %s, the name the READMEs give it" % (LAB, os.path.basename(package.msi),
                                                                        named))
            before = prefix.path_entries()
            done = set()
            for line, command in commands:
                where = "%s:%d" % (readme, line)
                words = shlex.split(command)
                if len(words) < 2 or words[0].lower() != "msiexec" or words[1].lower() not in ("/i", "/x"):
                    raise Failed("%s: `%s`: not an msiexec /i or /x line" % (where, command))
                code = prefix.console(words, lab)
                say("docs: %s: `%s` in a console in %s: status %d" % (where, command, LAB, code))
                if code != 0:
                    raise Failed("%s: `%s`, in a console in %s, which holds %s: status %d, not 0"
                                 % (where, command, LAB, named, code))
                when = "docs: %s: `%s`" % (where, command)
                if words[1].lower() == "/i":
                    self.installed_files(prefix, package, when)
                    self.one_entry(prefix, package, when)
                    self.path_added(prefix, before, when)
                    done.add("an install")
                else:
                    self.removed(prefix, package, before, menu, when)
                    done.add("a removal")
                logs = [words[i + 1] for i in range(len(words) - 1) if words[i].lower() == "/l*v"]
                for log in logs:
                    path = prefix.unix(log if re.match(r"(?i)[a-z]:\\", log) else LAB + "\\" + log)
                    size = os.path.getsize(path) if os.path.isfile(path) else None
                    if not size:
                        raise Failed("%s: its log %s is %s" % (when, log, "empty" if size == 0 else "not there"))
                    say("%s: its log %s holds %d bytes" % (when, log, size))
                    done.add("an install with a log" if words[1].lower() == "/i" else "a removal with a log")
            missing = [kind for kind in ("an install", "a removal", "an install with a log") if kind not in done]
            if missing:
                raise Failed("%s's section \"%s\" gives no msiexec line for %s" % (readme, title, " nor ".join(missing)))
            say("docs: %s's section \"%s\": its %d commands ran as written, each with status 0"
                % (readme, title, len(commands)))
        finally:
            prefix.end()

    def end(self):
        for prefix in self.prefixes:
            prefix.end()


def version_of(folder):
    with open(os.path.join(folder, "CMakeLists.txt")) as f:
        return re.search(r"^project\(segundos VERSION ([0-9.]+)", f.read(), re.M).group(1)


def newer_release(folder, version):
    """(version, .msi, zip) of the release folder NEWER, of a version later
    than version."""
    if not os.path.isdir(folder):
        raise Failed("%s: no such folder (the msi-next fixture makes it)" % folder)
    found = [m for m in map(re.compile(r"segundos-([0-9]+\.[0-9]+\.[0-9]+)-windows-x86_64\.msi").fullmatch,
                            sorted(os.listdir(folder))) if m]
    if len(found) != 1:
        raise Failed("%s: holds %d .msi (%s), not one" % (folder, len(found), ", ".join(m.group(0) for m in found)))
    newer = found[0].group(1)
    if tuple(map(int, newer.split("."))) <= tuple(map(int, version.split("."))):
        raise Failed("%s: its .msi is of %s, not of a version later than %s" % (folder, newer, version))
    zip_path = os.path.join(folder, "segundos-%s-windows-x86_64.zip" % newer)
    if not os.path.isfile(zip_path):
        raise Failed("%s: no such file" % zip_path)
    return newer, os.path.join(folder, found[0].group(0)), zip_path


def docs_sections():
    """[(README, title, [(line number, command)...])...] of DOCS, and the
    name of the .msi there: that packaging/tables.py writes in them."""
    try:
        named = tables.Release(TOP).asset("msi", None)
    except tables.Fault as fault:
        raise Failed("packaging/tables.py: %s" % fault)
    sections = []
    for readme, title in DOCS:
        path = os.path.join(TOP, readme)
        text, count = docs.section(path, title)
        if count != 1:
            raise Failed("%s: %d headings titled \"%s\", not one" % (readme, count, title))
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
        at = next(i for i, line in enumerate(lines) if re.fullmatch(r"#+ " + re.escape(title) + r"[ \t]*", line))
        commands = []
        for command in text.split("\n")[:-1]:
            at = lines.index(command, at + 1)
            commands.append((at + 1, command))
        sections.append((readme, title, commands))
    return sections, named


def plant(work, msi, fault):
    copy = os.path.join(work, "planted", os.path.basename(msi))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copy(msi, copy)
    for query in FAULTS[fault][1]:
        run(["msibuild", copy, "-q", query])
    say("planted %s in %s" % (fault, os.path.basename(msi)))
    return copy


def main():
    parser = argparse.ArgumentParser(description="the release's .msi under Wine")
    parser.add_argument("--plant", choices=sorted(FAULTS))
    parser.add_argument("--newer", required=True, help="the release folder of the newer version")
    parser.add_argument("dir")
    args = parser.parse_args()
    procs.exit_on_signals()
    started = time.monotonic()
    for tool in WINE, WINESERVER:
        if not os.access(tool, os.X_OK):
            print("msi.py: %s is not installed (Debian package wine64)" % tool, file=sys.stderr)
            return 1
    version = version_of(TOP)
    folder = os.path.abspath(args.dir)
    msi = os.path.join(folder, "segundos-%s-windows-x86_64.msi" % version)
    zip_path = os.path.join(folder, "segundos-%s-windows-x86_64.zip" % version)
    with open(os.path.join(TOP, "tests", "output-123456"), "rb") as f:
        expected = f.read().replace(b"\n", b"\r\n")
    with open(os.path.join(TOP, "cmake", "packaging.cmake")) as f:
        publisher = re.search(r'^set\(CPACK_PACKAGE_VENDOR "([^"]*)"\)', f.read(), re.M).group(1)
    work = tempfile.mkdtemp(prefix="msi.")
    check = Check(work, publisher, expected)
    status = 1
    try:
        for path in msi, zip_path:
            if not os.path.isfile(path):
                raise Failed("%s: no such file" % path)
        newer_version, newer_msi, newer_zip = newer_release(os.path.abspath(args.newer), version)
        sections, named = docs_sections()
        if args.plant:
            which = FAULTS[args.plant][0]
            if which in ("both", "older"):
                msi = plant(work, msi, args.plant)
            if which in ("both", "newer"):
                newer_msi = plant(work, newer_msi, args.plant)
        older = Package(msi, zip_path, version)
        newer = Package(newer_msi, newer_zip, newer_version)
        menu = check.scenario_install(older)
        check.scenario_upgrade(older, newer)
        check.scenario_docs(older, menu, sections, named)
        say("msi.py: the .msi of %s installs, runs, upgrades to %s, refuses the downgrade and is removed under "
            "Wine, and the READMEs' commands install and remove it, in %d s"
            % (version, newer_version, time.monotonic() - started))
        status = 0
    except Failed as failure:
        print("msi.py: %s" % failure, file=sys.stderr)
    finally:
        check.end()
        shutil.rmtree(work, ignore_errors=True)
        for left in glob.glob(os.path.join(work, "*")):
            print("msi.py: left %s" % left, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())

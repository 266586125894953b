#!/usr/bin/python3
"""hardening.py DIR: checks that each release program is hardened, from the
build folders of the tree this script is in and the release assets in
DIR, and prints a table, one row for each CPU of packaging/cpus (its build
folder build-release-CPU, or build-release where no such preset is) and one
for Windows (build-release-windows). Each cell is pass, FAIL or n/a; any
FAIL fails the script; a CPU whose preset has no workflow preset, which
release.sh would not build, is shown as not released. packaging/release.sh
runs the copy of its own clone of the commit, over that clone's build
folders and the assets it staged, before anything is signed; by hand, run
it after the release workflows (`cmake --workflow --preset release-...`)
with DIR their assets.
  canary     the unstripped program's own main calls __stack_chk_fail
             (its disassembly by the CPU's objdump): a canary in the
             program's code, not only in the C library's
  fortify    the compile line of segundos.cpp defines _FORTIFY_SOURCE once
             after any -U, optimised, at the level the compiler's C library
             gives when 3 is asked for (its headers' own level)
  calls      the program's calls, in its object file, to functions the C
             library fortifies: how many of them are the __*_chk kind, or
             "none" where it makes no such call (shown, not judged: a call
             whose buffer size is unknown stays the plain one)
  clash      -fstack-clash-protection on the compile line, where the
             compiler takes it
  cf         -fcf-protection on the compile line, where the compiler takes
             it (x86). Only the compile line can show it: libstdc++.a
             carries no IBT/SHSTK property note, so no static program has
             the note
  relro, nx  in the stripped program of each .deb and tarball in DIR: a
             GNU_RELRO program header, and a GNU_STACK that is RW, not RWE
             (readelf -lW); for the zip's .exe: DYNAMIC_BASE with a .reloc
             section to move it by, and NX_COMPAT (objdump -p)
The program is not a PIE where it is static: the table does not ask for
one.
"""
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import procs

FLAGS = ("%-8s", "%-22s", "%-6s", "%-12s", "%-5s", "%-12s", "%-12s", "%-5s", "%-4s", "%s")


def run(*command, stdin=None, quiet=False, check=False):
    """The standard output of command; its errors shown unless quiet."""
    done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, text=True,
                          stderr=subprocess.DEVNULL if quiet else None, check=check)
    return done.stdout


def presets(*kind):
    """The names cmake lists of the presets of kind (none: configure)."""
    listed = run("cmake", *kind, "--list-presets", check=True)
    return re.findall(r'^ *"([^"]*)"', listed, re.M)


def compile_line(build):
    """The compile line of segundos.cpp in the folder build: the compiler,
    the object file's absolute path, then every argument but the compiler."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        for entry in json.load(f):
            if entry["file"].endswith("src/segundos.cpp"):
                args = entry.get("arguments") or shlex.split(entry["command"])
                return [args[0], os.path.join(entry["directory"], args[args.index("-o") + 1])] + args[1:]
    sys.exit("no compile line of src/segundos.cpp")


def takes(compiler, flag):
    """Whether the compiler takes the flag with no warning."""
    return subprocess.run([compiler, "-Werror", flag, "-x", "c++", "-c", "-o", "/dev/null", "-"],
                          input="int main() { return 0; }\n", text=True,
                          stderr=subprocess.DEVNULL).returncode == 0


def header_level(compiler):
    """The _FORTIFY_SOURCE level the C library of the compiler gives when 3
    is asked for, as its headers define it (glibc, MinGW-w64); 0 where none."""
    out = run(compiler, "-E", "-P", "-O2", "-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=3", "-x", "c++", "-",
              stdin="#include <cstring>\nlevel __USE_FORTIFY_LEVEL __MINGW_FORTIFY_LEVEL\n", quiet=True)
    level = 0
    for words in map(str.split, out.splitlines()):
        if words and words[0] == "level":
            for word in words[1:]:
                if word.isdigit():
                    level = int(word)
    return level


def fortify_cell(line, compiler):
    want = header_level(compiler)
    level, defined, optimised = "", 0, False
    for arg in line:
        if arg == "-U_FORTIFY_SOURCE":
            level, defined = "", 0
            continue
        if re.match(r"-D_FORTIFY_SOURCE(=|$)", arg):
            defined += 1
            level = re.sub(r"^-D_FORTIFY_SOURCE=?", "", arg) or "1"
        if arg.startswith("-O"):
            optimised = arg != "-O0"
    if want == 0:
        return "n/a"
    if defined > 1:
        return "FAIL(twice)"
    if not defined:
        return "FAIL(none)"
    if not optimised:
        return "FAIL(-O0)"
    return "%s(=%s)" % ("pass" if level == str(want) else "FAIL", level)


def calls_cell(prefix, object_file, compiler):
    """The undefined symbols of the object file (read by PREFIXnm) against
    the __*_chk functions of the C library of the compiler (glibc's libc.a;
    with MinGW-w64, GCC's libssp.a)."""
    fortified = set()
    for library in "libc.a", "libssp.a":
        library = run(compiler, "-print-file-name=" + library).strip()
        if library.startswith("/"):
            for words in map(str.split, run(prefix + "nm", "--defined-only", library, quiet=True).splitlines()):
                if len(words) >= 3 and re.match(r"__.+_chk$", words[2]):
                    fortified.add(words[2])
    if not fortified:
        return "FAIL(no C library)"
    plain = {name[2:-4] for name in fortified}
    f = p = 0
    for words in map(str.split, run(prefix + "nm", "-u", object_file).splitlines()):
        if len(words) >= 2:
            f += words[1] in fortified
            p += words[1] in plain
    return "%d/%d" % (f, f + p) if f + p else "none"


def flag_cell(line, compiler, flag):
    """pass where the last of -fFLAG, -fFLAG=... and -fno-FLAG on the line is
    -fFLAG (or -fFLAG=full), n/a where the compiler refuses it, else FAIL."""
    given = [arg for arg in line if re.match(r"-f(no-)?%s(=.*)?$" % re.escape(flag), arg)]
    if given and given[-1] in ("-f" + flag, "-f%s=full" % flag):
        return "pass"
    return "FAIL" if takes(compiler, "-f" + flag) else "n/a"


def elf_cells(programs):
    """The relro and nx cells of the ELF programs, each pass or FAIL."""
    if not programs:
        return "FAIL(none)", "FAIL(none)"
    relro = nx = "pass"
    for program in programs:
        headers = run("readelf", "-lW", program).splitlines()
        if not any(re.match(r" *GNU_RELRO ", h) for h in headers):
            relro = "FAIL"
        stacks = [h.split() for h in headers if h.split()[:1] == ["GNU_STACK"]]
        if "\n".join(s[6] if len(s) > 6 else "" for s in stacks) != "RW":
            nx = "FAIL"
    return relro, nx


def packaged_programs(folder, work, debian, tarball):
    """The stripped programs of the .deb and tarball in folder of the Debian
    CPU debian and tarball CPU tarball (- for none), extracted under work."""
    assets = sorted(glob.glob(os.path.join(glob.escape(folder), "segundos_*_%s.deb" % debian)))
    if tarball != "-":
        assets += sorted(glob.glob(os.path.join(glob.escape(folder), "segundos-*-linux-%s.tar.gz" % tarball)))
    programs = []
    for asset in assets:
        out = os.path.join(work, os.path.basename(asset))
        os.makedirs(out, exist_ok=True)
        if asset.endswith(".deb"):
            subprocess.run(["dpkg-deb", "-x", asset, out])
        else:
            subprocess.run(["tar", "-xzf", asset, "-C", out])
        for root, _, files in sorted(os.walk(out)):
            path = os.path.join(root, "segundos")
            if "segundos" in files and root.endswith("/bin") and os.path.isfile(path) and not os.path.islink(path):
                programs.append(path)
    return programs


def pe_cells(prefix, zip_file, work):
    """The relro and nx cells of the .exe of the zip."""
    subprocess.run(["unzip", "-q", zip_file, "-d", os.path.join(work, "zip")], check=True)
    pe = ""
    for root, _, files in os.walk(os.path.join(work, "zip")):
        if "segundos.exe" in files and os.path.isfile(os.path.join(root, "segundos.exe")):
            exe = os.path.join(root, "segundos.exe")
            pe += run(prefix + "objdump", "-p", exe, check=True) + run(prefix + "objdump", "-h", exe, check=True)
    relro = "pass" if re.search(r"\bDYNAMIC_BASE\b", pe) and " .reloc " in pe else "FAIL"
    nx = "pass" if re.search(r"\bNX_COMPAT\b", pe) else "FAIL"
    return relro, nx


def main(argv, work):
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    if len(argv) != 2:
        print("usage: .ci/release/hardening.py DIR", file=sys.stderr)
        return 2
    folder = os.path.realpath(argv[1])
    configure_presets, workflow_presets = presets(), presets("--workflow")
    rows, failed = [], False

    def row(*cells):
        nonlocal failed
        rows.append(" ".join(f % c for f, c in zip(FLAGS, cells)))
        failed |= "FAIL" in " ".join(cells)

    row("cpu", "build", "canary", "fortify", "calls", "clash", "cf", "relro", "nx", "packages")
    cpus = run("packaging/cpus.sh", "debian", "triplet", "tarball", check=True).splitlines()
    for line in cpus + ["windows x86_64-w64-mingw32 -"]:
        debian, triplet, tarball = line.split()
        preset = "release-" + debian
        if preset not in configure_presets:
            preset = "release"
        build = "build-" + preset
        # A CPU with no release workflow is not released (a scratch clone that
        # keeps a few): there is nothing of it to check.
        if preset not in workflow_presets:
            row(debian, build, "-", "-", "-", "-", "-", "-", "-", "not released: no workflow preset " + preset)
            continue
        prefix = triplet + "-"
        program = os.path.join(build, "segundos.exe" if debian == "windows" else "segundos")
        canary = "FAIL"
        if os.path.isfile(program):
            if "<__stack_chk_fail" in run(prefix + "objdump", "-d", "--disassemble=main", program, check=True):
                canary = "pass"
        if os.path.isfile(os.path.join(build, "compile_commands.json")):
            line = compile_line(build)
            compiler, object_file = line[0], line[1]
            fortify = fortify_cell(line, compiler)
            calls = calls_cell(prefix, object_file, compiler)
            clash = flag_cell(line, compiler, "stack-clash-protection")
            cf = flag_cell(line, compiler, "cf-protection")
        else:
            fortify, calls, clash, cf = "FAIL-no-line", "-", "FAIL-no-line", "FAIL-no-line"
        if debian == "windows":
            zips = glob.glob(os.path.join(glob.escape(folder), "segundos-*-windows-*.zip"))
            relro = nx = "FAIL"
            names = ""
            if len(zips) == 1:
                relro, nx = pe_cells(prefix, zips[0], work)
                names = os.path.basename(zips[0])
            row(debian, build, canary, fortify, calls, clash, cf, relro, nx, names or "no zip")
        else:
            programs = packaged_programs(folder, work, debian, tarball)
            relro, nx = elf_cells(programs)
            names = ",".join(os.path.relpath(p, work).split("/")[0] for p in programs)
            if len(programs) != (1 if tarball == "-" else 2):
                relro = nx = "FAIL"
            row(debian, build, canary, fortify, calls, clash, cf, relro, nx, names or "none")

    print("\n".join(rows), flush=True)
    if failed:
        print("hardening.py: a release program is not hardened: the FAIL cells above", file=sys.stderr)
        return 1
    print("hardening.py: every release program hardened")
    return 0


if __name__ == "__main__":
    procs.exit_on_signals()
    work = tempfile.mkdtemp()
    try:
        status = main(sys.argv, work)
    except subprocess.CalledProcessError as error:
        print("hardening.py: %s exited %d" % (" ".join(error.cmd), error.returncode), file=sys.stderr)
        status = 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)

#!/usr/bin/python3
# docs-checks-test.py [tables] [license]: the docs checks on planted faults
# (both groups when none is named).
#   tables: packaging/tables.py on copies, in a temporary folder, of the files
#     it reads and writes, each case with its faults planted (CASES below):
#     `check` must fail naming FILE:LINE of each, and then `write` must put
#     the files right (check passes after it; where only a written file was
#     changed, it is back to the bytes it had) or, where what it reads is at
#     fault, refuse with the same message and change nothing. The copies as
#     they are must pass and `write` leave them as they are; a CPU added or
#     removed and written must give the presets cmake lists (needs cmake).
#     `check --release` must pass on a folder of the assets the tables name,
#     with checksums, signatures and toolchain.txt beside them, and fail on
#     one with an asset missing, one more, or one named otherwise, naming
#     the README's lines.
#   license: .ci/docs/rpm-license.py on the License of cmake/packaging.cmake with
#     an unknown identifier, an unknown exception, a deprecated one and a
#     broken expression planted: each must fail naming it (needs node, npm
#     and the npm registry).
# Any case that does not go as it should fails it (status 1).
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COPIED = ("README.md", "README.pt-BR.md", "CMakePresets.json", "CHANGELOG.md", "cmake/packaging.cmake",
          "cmake/mingw-w64-x86_64.cmake", "packaging/cpus", "packaging/cpus.py", "packaging/install-words", "packaging/tables.py")
WRITTEN = ("README.md", "README.pt-BR.md", "CMakePresets.json")

MIPS = "mips64el mips64el-linux-gnuabi64 mips64el mips64 mips64el 5KEf g++-mips64el-linux-gnuabi64 -\n"
MIPS_WORDS = "".join(f"mips64el {kind} {language} {words}\n" for kind, language, words in (
    ("deb", "en", "Debian on 64-bit MIPS (little-endian)"),
    ("deb", "pt-BR", "Debian em MIPS de 64 bits (little-endian)"),
    ("tarball", "en", "any Linux on 64-bit MIPS (little-endian)"),
    ("tarball", "pt-BR", "qualquer Linux em MIPS de 64 bits (little-endian)")))


def append(text):
    return lambda old: old + text


def replace(old, new, count=1):
    """Replaces the first COUNT times OLD (a regex) by NEW in a file; it
    must be there."""
    def plant(text):
        planted, found = re.subn(old, new, text, count=count, flags=re.M)
        assert found == count, f"{old!r} is {found} times in the file, not {count}"
        return planted
    return plant


# Each case: what it plants, {file: how}, what `check` must say, as
# (FILE, a regex of the line it names in the planted FILE, a regex of the
# message), and what `write` then does: "restores" (each file back to its
# bytes), "writes" (check passes after it) or "refuses" (fails saying the
# first message, and changes nothing).
CASES = [
    ("a row of README.md changed by hand",
     {"README.md": replace(r"(_amd64\.deb` \| Debian), Ubuntu", r"\1")},
     [("README.md", r"_amd64\.deb` \| Debian on",
       r'reads "Debian" where packaging/tables.py write writes "Debian, Ubuntu"')],
     "restores"),
    ("a row of README.pt-BR.md changed by hand",
     {"README.pt-BR.md": replace(r"(\.s390x\.rpm`) ou", r"\1 or")},
     [("README.pt-BR.md", r"\.s390x\.rpm` or", r'reads "or" where packaging/tables.py write writes "ou"')],
     "restores"),
    ("a row of README.md missing",
     {"README.md": replace(r"^\| `segundos-[0-9.]*-1\.s390x\.rpm`.*\n", "")},
     [("README.md", r"^\| `segundos-[0-9.]*-linux-x86_64\.tar\.gz`",
       r'packaging/tables.py write writes a line before it, which is missing: "\| `segundos-[0-9.]*-1\.s390x\.rpm` \|')],
     "restores"),
    ("a row of README.md whose install cell names another package",
     {"README.md": replace(r"(install \./segundos_[0-9.]*_)armel", r"\1armhf")},
     [("README.md", r"^\| `segundos_[0-9.]*_armel\.deb`",
       r'reads "\./segundos_[0-9.]*_armhf\.deb`" where packaging/tables.py write writes "\./segundos_[0-9.]*_armel\.deb`"')],
     "restores"),
    ("the Windows row of README.pt-BR.md missing",
     {"README.pt-BR.md": replace(r"^\| `segundos-[0-9.]*-windows-x86_64\.zip`.*\n", "")},
     [("README.pt-BR.md", r"^\| `segundos-[0-9.]*\.tar\.gz`",
       r'writes a line before it, which is missing: "\| `segundos-[0-9.]*-windows-x86_64\.zip` \| Windows de 64 bits, sem'
       r' instalação \|')],
     "restores"),
    ("the .msi's row of README.md missing",
     {"README.md": replace(r"^\| `segundos-[0-9.]*-windows-x86_64\.msi`.*\n", "")},
     [("README.md", r"^\| `segundos-[0-9.]*-windows-x86_64\.zip`",
       r'writes a line before it, which is missing: "\| `segundos-[0-9.]*-windows-x86_64\.msi` \| 64-bit Windows: the installer \|')],
     "restores"),
    ("a Windows package added to packaging/install-words, and nothing written",
     {"packaging/install-words": append("windows appx en 64-bit Windows, from a store\n"
                                        "windows appx pt-BR Windows de 64 bits, de uma loja\n")},
     [("README.md", r"^\| `segundos-[0-9.]*\.tar\.gz`",
       r'writes a line before it, which is missing: "\| `segundos-[0-9.]*-windows-x86_64\.appx` \| 64-bit Windows, from a store \| below \|'),
      ("README.pt-BR.md", r"^\| `segundos-[0-9.]*\.tar\.gz`",
       r'which is missing: "\| `segundos-[0-9.]*-windows-x86_64\.appx` \| Windows de 64 bits, de uma loja \| veja abaixo \|')],
     "writes"),
    ("the Windows toolchain built for another CPU, and nothing written",
     {"cmake/mingw-w64-x86_64.cmake": replace(r"^set\(CMAKE_SYSTEM_PROCESSOR x86_64\)$", "set(CMAKE_SYSTEM_PROCESSOR aarch64)")},
     [("README.md", r"^\| `segundos-[0-9.]*-windows-x86_64\.msi`",
       r'reads "`segundos-[0-9.]*-windows-x86_64\.msi`" where packaging/tables.py write writes'
       r' "`segundos-[0-9.]*-windows-aarch64\.msi`"'),
      ("README.pt-BR.md", r"^\| `segundos-[0-9.]*-windows-x86_64\.zip`", r'writes "`segundos-[0-9.]*-windows-aarch64\.zip`"')],
     "writes"),
    ("the Windows toolchain with no CPU",
     {"cmake/mingw-w64-x86_64.cmake": replace(r"^set\(CMAKE_SYSTEM_PROCESSOR x86_64\)\n", "")},
     [("cmake/mingw-w64-x86_64.cmake", r"\A", r"sets CMAKE_SYSTEM_PROCESSOR 0 times, not once")],
     "refuses"),
    ("a Windows package with words in one README's language alone",
     {"packaging/install-words": replace(r"^windows +msi +pt-BR .*\n", "")},
     [("packaging/install-words", r"^windows +msi +en ", r"windows msi has no line for pt-BR")],
     "refuses"),
    ("a Windows package named by no extension",
     {"packaging/install-words": replace(r"^windows +zip +en ", "windows tar.gz en ")},
     [("packaging/install-words", r"^windows tar\.gz ", r"tar\.gz is no Windows package")],
     "refuses"),
    ("a row of README.pt-BR.md twice",
     {"README.pt-BR.md": replace(r"^(\| `segundos-[0-9.]*-linux-arm\.tar\.gz`.*\n)", r"\1\1")},
     [("README.pt-BR.md", r"^\| `segundos-[0-9.]*-linux-arm\.tar\.gz`",
       r'"\| `segundos-[0-9.]*-linux-arm\.tar\.gz` \|.*" is a line packaging/tables.py write does not write')],
     "restores"),
    ("a count in words wrong in README.md",
     {"README.md": replace("each of the eight CPUs", "each of the nine CPUs")},
     [("README.md", "each of the nine CPUs", r'reads "nine" where packaging/tables.py write writes "eight"')],
     "restores"),
    ("a count in words wrong in README.pt-BR.md, where it wraps",
     {"README.pt-BR.md": replace(r"Linux em sete delas", "Linux em\nseis delas")},
     [("README.pt-BR.md", r"^seis delas", r'reads "seis" where packaging/tables.py write writes "sete"')],
     "writes"),
    ("a sentence of a count reworded",
     {"README.pt-BR.md": replace("cada uma das oito arquiteturas", "cada arquitetura")},
     [("README.pt-BR.md", r"^<!-- install table:", r'no sentence "cada uma das N arquiteturas"')],
     "refuses"),
    ("another version in a README's text",
     {"README.md": replace(r"(tar -xzf segundos-)[0-9.]*(-linux)", r"\g<1>1.0.9\2")},
     [("README.md", r"^tar -xzf segundos-1\.0\.9-linux",
       r'reads "segundos-1\.0\.9-linux-x86_64\.tar\.gz" where packaging/tables.py write writes'
       r' "segundos-1\.1\.0-linux-x86_64\.tar\.gz"')],
     "restores"),
    ("the install table's end marker missing",
     {"README.md": replace(r"^<!-- end of the install table -->\n", "")},
     [("README.md", r"^<!-- install table:", r"the install table must stand between one line")],
     "refuses"),
    ("a preset of a CPU edited by hand",
     {"CMakePresets.json": replace(r'("SEGUNDOS_CPU": )"armhf"', r'\1"armel"')},
     [("CMakePresets.json", r'"name": "release-armhf",(?:.*\n){4} *("SEGUNDOS_CPU": "armel")',
       r'reads ""armel"" where packaging/tables.py write writes ""armhf""')],
     "restores"),
    ("a workflow preset of a CPU missing",
     {"CMakePresets.json": replace(r'^    \{\n      "name": "release-i386",\n      "steps": \[\n(.*\n){18}', "")},
     [("CMakePresets.json", r'"name": "release-ppc64el",\n      "steps"',
       r'packaging/tables.py write writes 21 lines before it, which are missing: "      "name": "release-i386","')],
     "restores"),
    ("a CPU added to packaging/cpus, with its words, and nothing written",
     {"packaging/cpus": append(MIPS), "packaging/install-words": append(MIPS_WORDS)},
     [("README.md", r"^\| `segundos-[0-9.]*-1\.x86_64\.rpm`",
       r'writes a line before it, which is missing: "\| `segundos_[0-9.]*_mips64el\.deb` \| Debian on 64-bit MIPS'
       r' \(little-endian\) \|'),
      ("README.md", r"^\| `segundos-[0-9.]*-windows-x86_64\.msi`",
       r'writes a line before it, which is missing: "\| `segundos-[0-9.]*-linux-mips64el\.tar\.gz` \|'),
      ("README.md", "each of the eight CPUs", r'reads "eight" where packaging/tables.py write writes "nine"'),
      ("README.md", r"on seven \(one", r'reads "seven" where packaging/tables.py write writes "eight"'),
      ("README.pt-BR.md", "cada uma das oito", r'reads "oito" where packaging/tables.py write writes "nove"'),
      ("README.pt-BR.md", r"^\| `segundos-[0-9.]*-1\.x86_64\.rpm`",
       r'which is missing: "\| `segundos_[0-9.]*_mips64el\.deb` \| Debian em MIPS de 64 bits'),
      ("CMakePresets.json", r'"name": "release-windows",\n      "displayName"',
       r'packaging/tables.py write writes 8 lines before it, which are missing: "      "name": "release-mips64el","'),
      ("CMakePresets.json", r'"name": "release-windows",\n      "steps"',
       r'writes 21 lines before it, which are missing: "      "name": "release-mips64el","')],
     "writes"),
    ("a CPU added to packaging/cpus with no words",
     {"packaging/cpus": append(MIPS)},
     [("packaging/cpus", r"^mips64el ", r"mips64el has no words for its deb in packaging/install-words")],
     "refuses"),
    ("a CPU removed from packaging/cpus, its words kept",
     {"packaging/cpus": replace(r"^s390x .*\n", "")},
     [("packaging/install-words", r"^s390x ", r"s390x is no CPU of packaging/cpus")],
     "refuses"),
    ("a CPU removed from packaging/cpus and its words, and nothing written",
     {"packaging/cpus": replace(r"^s390x .*\n", ""), "packaging/install-words": replace(r"^s390x .*\n", "", 6)},
     [("README.md", r"^\| `segundos_[0-9.]*_s390x\.deb`", r"is a line packaging/tables.py write does not write"),
      ("README.md", r"^\| `segundos-[0-9.]*-1\.s390x\.rpm`", r"is a line packaging/tables.py write does not write"),
      ("README.md", "for five of those", r'reads "five" where packaging/tables.py write writes "four"'),
      ("CMakePresets.json", r'"name": "release-s390x",\n      "displayName"',
       r'"      "name": "release-s390x"," is a line packaging/tables.py write does not write')],
     "writes"),
    ("a CPU's RPM architecture removed, its words kept",
     {"packaging/cpus": replace(r"^(s390x .* )s390x$", r"\1-")},
     [("packaging/install-words", r"^s390x +rpm", r"s390x has no rpm in packaging/cpus \(packaging/cpus:[0-9]+\)")],
     "refuses"),
    ("a row of packaging/cpus with a column missing",
     {"packaging/cpus": replace(r"^(riscv64 .*) riscv64$", r"\1")},
     [("packaging/cpus", r"^riscv64 ", r"7 columns, where the header has 8")],
     "refuses"),
    ("a newer release in CHANGELOG.md",
     {"CHANGELOG.md": replace(r"^## \[[0-9.]*\] - [0-9-]*$", "## [9.9.9] - 2027-01-01")},
     [("README.md", r"_amd64\.deb`",
       r'reads "`segundos_1\.1\.0_amd64\.deb`.*" where packaging/tables.py write writes "`segundos_9\.9\.9_amd64\.deb`'),
      ("README.pt-BR.md", r"^tar -xzf", r'writes "segundos-9\.9\.9-linux-x86_64\.tar\.gz"')],
     "writes"),
    ("another RPM release in cmake/packaging.cmake",
     {"cmake/packaging.cmake": replace(r"^set\(CPACK_RPM_PACKAGE_RELEASE 1\)$", "set(CPACK_RPM_PACKAGE_RELEASE 2)")},
     [("README.md", r"\.x86_64\.rpm`",
       r'reads "`segundos-1\.1\.0-1\.x86_64\.rpm`.*" where packaging/tables.py write writes'
       r' "`segundos-1\.1\.0-2\.x86_64\.rpm`')],
     "writes"),
]


class Test:
    def __init__(self, work):
        self.work = work
        self.failed = False

    def bad(self, what):
        print(f"docs-checks-test.py: {what}", file=sys.stderr)
        self.failed = True

    def tree(self):
        """A fresh copy, in the work folder, of the files tables.py reads
        and writes."""
        tree = os.path.join(self.work, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        for name in COPIED:
            os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(TOP, name), os.path.join(tree, name))
        return tree

    @staticmethod
    def run(tree, *args):
        done = subprocess.run(["/usr/bin/python3", "packaging/tables.py", *args], cwd=tree,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    @staticmethod
    def contents(tree):
        contents = {}
        for name in COPIED:
            with open(os.path.join(tree, name), "rb") as file:
                contents[name] = file.read()
        return contents

    @staticmethod
    def line_of(tree, name, pattern):
        with open(os.path.join(tree, name), encoding="utf-8") as file:
            text = file.read()
        found = re.search(pattern, text, re.M)
        return text.count("\n", 0, found.start(found.lastindex or 0)) + 1 if found else None

    def as_they_are(self):
        tree = self.tree()
        before = self.contents(tree)
        status, said = self.run(tree, "check")
        if status != 0:
            self.bad(f"the files as they are fail (status {status}):\n{said}")
        else:
            print(f"pass, as it should: the files as they are: {said.strip()}")
        status, said = self.run(tree, "write")
        if status != 0 or self.contents(tree) != before:
            self.bad(f"write changes the files as they are (status {status}):\n{said}")
        else:
            print("pass, as it should: write leaves the files as they are byte for byte")

    def case(self, what, plants, expected, then):
        tree = self.tree()
        original = self.contents(tree)
        try:
            for name, plant in plants.items():
                path = os.path.join(tree, name)
                with open(path, encoding="utf-8") as file:
                    text = file.read()
                with open(path, "w", encoding="utf-8") as file:
                    file.write(plant(text))
        except AssertionError as error:
            self.bad(f"{what}: planted nothing: {error}")
            return
        planted = self.contents(tree)
        status, said = self.run(tree, "check")
        if status != 1:
            self.bad(f"{what}: check gives status {status}, not 1:\n{said}")
            return
        firsts = []
        for name, line_pattern, message in expected:
            line = self.line_of(tree, name, line_pattern)
            if line is None:
                self.bad(f"{what}: no line of {name} matches {line_pattern!r}")
                return
            wanted = re.compile(rf"^{re.escape(name)}:{line}: .*{message}.*", re.M)
            found = wanted.search(said)
            if not found:
                self.bad(f"{what}: check does not say /{wanted.pattern}/; it says:\n{said}")
                return
            firsts.append(found.group(0))
        print(f"fails, as it should: {what}:\n  " + "\n  ".join(firsts))
        status, wrote = self.run(tree, "write")
        if then == "refuses":
            if status != 1 or firsts[0] not in wrote or self.contents(tree) != planted:
                self.bad(f"{what}: write does not refuse, saying {firsts[0]!r}, and leave the files (status {status}):\n{wrote}")
            else:
                print("  and write refuses, changing nothing")
            return
        status, after = self.run(tree, "check")
        if status != 0:
            self.bad(f"{what}: check fails once written:\n{wrote}{after}")
            return
        if then == "restores":
            if self.contents(tree) != original:
                self.bad(f"{what}: write does not put the files back as they were")
            else:
                print("  and write puts the files back as they were, byte for byte")
            return
        print("  and once written, check passes")
        if "packaging/cpus" in plants:
            self.presets_listed(tree)

    def presets_listed(self, tree):
        """cmake reads the presets written for the CPUs of the planted
        table, and lists a workflow for each."""
        names = {line.split()[0] for line in open(os.path.join(tree, "packaging/cpus"), encoding="utf-8")
                 if line.strip() and not line.startswith("#")} - {"debian"}
        done = subprocess.run(["cmake", "--workflow", "--list-presets"], cwd=tree,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        listed = set(re.findall(r'^ *"release-([^"]*)"', done.stdout, re.M)) - {"windows", "source"}
        wanted = names - {"amd64"}
        if done.returncode != 0 or listed != wanted:
            self.bad(f"cmake --workflow --list-presets does not list release-CPU for {sorted(wanted)}:\n{done.stdout}")
        else:
            print(f"  and cmake lists the workflow presets release-CPU of {', '.join(sorted(wanted))}")

    def release(self):
        """check --release on a folder of the assets of README.md's table."""
        tree = self.tree()
        with open(os.path.join(tree, "README.md"), encoding="utf-8") as readme:
            text = readme.read()
        assets = re.findall(r"^\| `(segundos[-_][^`]*)` \|", text, re.M)
        folder = os.path.join(self.work, "release")
        os.mkdir(folder)
        for name in assets + [f"{asset}.sha256" for asset in assets] + [
                "SHA256SUMS", "SHA256SUMS.asc", "toolchain.txt", assets[-1] + ".asc"]:
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "sub"))
        status, said = self.run(tree, "check", "--release", folder)
        if status != 0:
            self.bad(f"check --release fails on a folder of the assets the tables name:\n{said}")
        else:
            print("pass, as it should: check --release on a folder of the assets the tables name")
        # The last row of README.md's table, the source tarball's.
        last = self.line_of(tree, "README.md", r"^\| `segundos-[0-9.]*\.tar\.gz`")
        rpm = next(asset for asset in assets if asset.endswith(".s390x.rpm"))
        zip_name = next(asset for asset in assets if asset.endswith("-windows-x86_64.zip"))
        msi = next(asset for asset in assets if asset.endswith("-windows-x86_64.msi"))
        win64 = zip_name.replace("windows-x86_64", "win64")
        cases = [
            (f"an asset the tables name missing ({rpm})", [rpm], [], [
                ("README.md", rf"^\| `{re.escape(rpm)}`", rf"{re.escape(rpm)} is not in "),
                ("README.pt-BR.md", rf"^\| `{re.escape(rpm)}`", rf"{re.escape(rpm)} is not in ")]),
            (f"the Windows installer missing ({msi})", [msi], [], [
                ("README.md", rf"^\| `{re.escape(msi)}`", rf"{re.escape(msi)} is not in "),
                ("README.pt-BR.md", rf"^\| `{re.escape(msi)}`", rf"{re.escape(msi)} is not in ")]),
            ("an asset more (segundos-...-linux-mips64el.tar.gz)", [], [rpm.replace("1.s390x.rpm", "linux-mips64el.tar.gz")], [
                ("README.md", None, r"/segundos-[0-9.]*-linux-mips64el\.tar\.gz has no row in the table")]),
            (f"an asset named otherwise ({win64})", [zip_name], [win64], [
                ("README.md", rf"^\| `{re.escape(zip_name)}`", rf"{re.escape(zip_name)} is not in "),
                ("README.md", None, rf"/{re.escape(win64)} has no row in the table")]),
        ]
        for what, removed, added, expected in cases:
            for name in removed:
                os.rename(os.path.join(folder, name), os.path.join(self.work, name))
            for name in added:
                open(os.path.join(folder, name), "w").close()
            status, said = self.run(tree, "check", "--release", folder)
            shown = []
            for name, line_pattern, message in expected:
                line = last if line_pattern is None else self.line_of(tree, name, line_pattern)
                found = re.search(rf"^{re.escape(name)}:{line}: .*{message}.*", said, re.M)
                if not found:
                    break
                shown.append(found.group(0).replace(self.work, "WORK"))
            if status != 1 or len(shown) != len(expected):
                self.bad(f"check --release with {what} does not fail naming each line (status {status}):\n{said}")
            else:
                print(f"fails, as it should: check --release with {what}:\n  " + "\n  ".join(shown))
            for name in removed:
                os.rename(os.path.join(self.work, name), os.path.join(folder, name))
            for name in added:
                os.remove(os.path.join(folder, name))
        # A release of the version being made, which the READMEs will name
        # once its entry is dated: each name there with that version.
        version = re.match(r"segundos-([0-9.]*[0-9])\.tar\.gz$", assets[-1]).group(1)
        later = os.path.join(self.work, "later")
        os.mkdir(later)
        for name in os.listdir(folder):
            if os.path.isfile(os.path.join(folder, name)):
                open(os.path.join(later, name.replace(version, "9.9.9")), "w").close()
        status, said = self.run(tree, "check", "--release", later)
        if status != 0:
            self.bad(f"check --release fails on a release of the next version:\n{said}")
        else:
            print("pass, as it should: check --release on a release of the next version")
        later_rpm = rpm.replace(version, "9.9.9")
        os.remove(os.path.join(later, later_rpm))
        status, said = self.run(tree, "check", "--release", later)
        line = self.line_of(tree, "README.md", rf"^\| `{re.escape(rpm)}`")
        found = re.search(rf"^README\.md:{line}: {re.escape(later_rpm)} is not in .*", said, re.M)
        if status != 1 or not found:
            self.bad(f"check --release on a release of the next version without {later_rpm}"
                     f" does not fail naming it (status {status}):\n{said}")
        else:
            print("fails, as it should: check --release on a release of the next version without"
                  f" {later_rpm}:\n  " + found.group(0).replace(self.work, "WORK"))

    def tables(self):
        self.as_they_are()
        for case in CASES:
            self.case(*case)
        self.release()

    def license(self):
        """.ci/docs/rpm-license.py on planted Licenses."""
        with open(os.path.join(TOP, "cmake/packaging.cmake"), encoding="utf-8") as cmake:
            license = re.search(r'^set\(CPACK_RPM_PACKAGE_LICENSE "(.*)"\)$', cmake.read(), re.M).group(1)
        script = os.path.join(TOP, ".ci/docs/rpm-license.py")
        done = subprocess.run([script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            self.bad(f"the License as it is fails:\n{done.stdout}")
        else:
            print(f"pass, as it should: the License as it is, {license}")
        for planted, expected in (
                (f"{license} AND Segundos-Unknown-1.0", "Segundos-Unknown-1.0 is on neither SPDX list"),
                (license.replace("GCC-exception-3.1", "Segundos-exception-1.0"),
                 "Segundos-exception-1.0 is on neither SPDX list"),
                (license.replace("LGPL-2.1-or-later", "LGPL-2.1"), "LGPL-2.1 is deprecated"),
                (license.replace(" AND ", " AND (", 1), "not an SPDX expression")):
            if planted == license:
                self.bad(f"planting {expected!r} changed nothing in {license}")
                continue
            done = subprocess.run([script, planted], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode == 0:
                self.bad(f"the License '{planted}' passes:\n{done.stdout}")
            elif expected not in done.stdout:
                self.bad(f"the License '{planted}' fails without saying '{expected}':\n{done.stdout}")
            else:
                print(f"fails, as it should: the License '{planted}': {expected}")


def main(groups):
    if not set(groups) <= {"tables", "license"}:
        print("usage: .ci/docs/docs-checks-test.py [tables] [license]", file=sys.stderr)
        return 2
    # A signal ends it through the exceptions that remove the work folder.
    for number in signal.SIGTERM, signal.SIGHUP:
        signal.signal(number, lambda number, frame: sys.exit(128 + number))
    with tempfile.TemporaryDirectory() as work:
        test = Test(work)
        for group in groups or ["tables", "license"]:
            getattr(test, group)()
    if test.failed:
        return 1
    print("docs-checks-test.py: every planted fault fails, and the files as they are pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

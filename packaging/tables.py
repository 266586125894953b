#!/usr/bin/python3
# tables.py write | tables.py check [--release DIR]: what the READMEs and
# CMakePresets.json say of each CPU, written from packaging/cpus:
#   - each README's install table (README.md in English, README.pt-BR.md in
#     Portuguese), between the lines BEGIN and END below: a row for each
#     asset packaging/release.sh makes, in this order: a .deb for each CPU, an
#     .rpm for each whose row has an RPM architecture, a Linux tarball for
#     each whose row has one, each Windows package packaging/install-words
#     has (the .msi, the zip) and the source tarball; their names are of the
#     last release, the newest dated entry of CHANGELOG.md, and of the RPM
#     release of cmake/packaging.cmake; a Windows package's name is CPack's
#     for the build of cmake/mingw-w64-x86_64.cmake (its CMAKE_SYSTEM_NAME
#     and CMAKE_SYSTEM_PROCESSOR, lowercased, as cmake/packaging.cmake
#     names it), the package's kind its extension; what each package is for
#     is in packaging/install-words, which orders their rows;
#   - the counts in words of the CPUs with a .deb, with an .rpm and with a
#     tarball, in the sentences of each README that READMES below names;
#   - the version in every name of a file of the release the READMEs give
#     (segundos-X.Y.Z..., segundos_X.Y.Z...);
#   - the five presets release-CPU (configure, build, test, package and
#     workflow) of CMakePresets.json for each CPU of packaging/cpus but the
#     first, amd64, which the preset `release` builds; they follow
#     release-cross among the configure presets and release in each other
#     list. The other presets are left as they are.
# `write` rewrites the files where they differ. `check` writes them in memory
# and names FILE:LINE of each difference from the files, and fails (status 1)
# if there is any; with --release DIR, it also compares the rows of each
# README's table with the assets packaging/release.sh left in DIR (all but
# the checksums, signatures and toolchain.txt), naming the README's line of
# each asset missing from DIR and the table's last line for each asset of
# DIR the table lacks. A fault of what it reads (a CPU with no words, a
# Windows package with words in one language alone, a toolchain file that
# does not set its system and CPU once, a README with no table or no
# sentence of a count) stops both, named FILE:LINE (status 1); a usage
# error is status 2.
import difflib
import json
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cpus  # noqa: E402

TOP = os.path.dirname(HERE)
BEGIN = "<!-- install table: packaging/tables.py writes it from packaging/cpus and packaging/install-words -->"
END = "<!-- end of the install table -->"
WRITER = "packaging/tables.py write"
KINDS = ("deb", "rpm", "tarball")
# packaging/install-words' name for the Windows build, whose packages are
# named by their extension, and the toolchain file that builds it.
WINDOWS = "windows"
TOOLCHAIN = "cmake/mingw-w64-x86_64.cmake"

# Each README, its language in packaging/install-words, and what its table
# and its counts are made of: the table's header; the install cell of each
# kind of package ({file} its name; windows for each Windows package); the
# row of the source tarball (file, for, install); the sentences that count, as (the words
# before the number, the words after it, what it counts), each of which the
# README must have at least once (the words may wrap over lines); the
# numbers in words from one up.
READMES = {
    "README.md": {
        "language": "en",
        "header": ["| package | for | install |", "|---|---|---|"],
        "install": {
            "deb": "`sudo apt-get install ./{file}`",
            "rpm": "`sudo dnf install ./{file}` or `sudo zypper install ./{file}`",
            "tarball": "below",
            WINDOWS: "below",
        },
        # The dist target's name.
        "source": ("segundos-{version}.tar.gz", "the sources", "[Build from source](#build-from-source)"),
        "counts": [
            ("each of the", "CPUs", "deb"),
            ("an RPM package for the", "that", "rpm"),
            ("a tarball for Linux on", "(", "tarball"),
            ("The RPM packages, for", "of those CPUs", "rpm"),
        ],
        "numbers": "one two three four five six seven eight nine ten eleven twelve thirteen fourteen"
        " fifteen sixteen seventeen eighteen nineteen twenty".split(),
    },
    "README.pt-BR.md": {
        "language": "pt-BR",
        "header": ["| pacote | para | instalação |", "|---|---|---|"],
        "install": {
            "deb": "`sudo apt-get install ./{file}`",
            "rpm": "`sudo dnf install ./{file}` ou `sudo zypper install ./{file}`",
            "tarball": "veja abaixo",
            WINDOWS: "veja abaixo",
        },
        "source": ("segundos-{version}.tar.gz", "o código-fonte",
                   "[Compilação a partir do código-fonte](#compilação-a-partir-do-código-fonte)"),
        "counts": [
            ("cada uma das", "arquiteturas", "deb"),
            ("um pacote RPM para as", "em que", "rpm"),
            ("um tarball para Linux em", "delas", "tarball"),
            ("Os pacotes RPM, para", "dessas arquiteturas", "rpm"),
        ],
        # Feminine, as they count arquiteturas.
        "numbers": "uma duas três quatro cinco seis sete oito nove dez onze doze treze catorze quinze"
        " dezesseis dezessete dezoito dezenove vinte".split(),
    },
}
PRESETS = "CMakePresets.json"
# The presets each list of CMakePresets.json has for a CPU, and the preset
# they follow there.
PRESET_KINDS = ("configurePresets", "buildPresets", "testPresets", "packagePresets", "workflowPresets")
AFTER = {"configurePresets": "release-cross"}


class Fault(Exception):
    """What stops the writing: its message names FILE:LINE."""


def shown(path):
    """PATH as the messages name it: relative where it is under the current
    folder."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


class Release:
    """What the tables are written from: the rows of packaging/cpus, the
    version, the RPM release, the system and CPU of the Windows build and
    the words of each package."""

    def __init__(self, top):
        self.top = top
        table = os.path.join(top, "packaging", "cpus")
        try:
            self.cpus = cpus.read(shown(table)).rows
        except cpus.TableError as error:
            raise Fault(str(error))
        for row in self.cpus:
            for column in ("debian", "tarball", "rpm"):
                if column not in row:
                    raise Fault(f"{shown(table)}:{row.line}: no column {column}")
        self.version = self.read_version()
        self.rpm_release = self.read_rpm_release()
        self.windows = self.read_windows()
        self.words = self.read_words(table)

    def path(self, name):
        return os.path.join(self.top, name)

    def read_version(self):
        """The last release: the newest entry of CHANGELOG.md with a date.
        Between releases the version being made has one dated "unreleased",
        and the READMEs still name the files users can download."""
        path = self.path("CHANGELOG.md")
        with open(path, encoding="utf-8") as changelog:
            for line in changelog:
                found = re.fullmatch(r"## \[([0-9][0-9.]*)\] - [0-9]{4}-[0-9]{2}-[0-9]{2}", line.rstrip("\n"))
                if found:
                    return found.group(1)
        raise Fault(f"{shown(path)}:1: no dated entry, \"## [X.Y.Z] - YYYY-MM-DD\"")

    def read_rpm_release(self):
        path = self.path("cmake/packaging.cmake")
        with open(path, encoding="utf-8") as cmake:
            found = re.findall(r"^set\(CPACK_RPM_PACKAGE_RELEASE ([0-9]+)\)$", cmake.read(), re.M)
        if len(found) != 1:
            raise Fault(f"{shown(path)}:1: sets CPACK_RPM_PACKAGE_RELEASE {len(found)} times, not once, in a line of its own")
        return found[0]

    def read_windows(self):
        """The Windows build's system and CPU, "windows-x86_64", as CPack
        names its packages."""
        path = self.path(TOOLCHAIN)
        with open(path, encoding="utf-8") as cmake:
            text = cmake.read()
        parts = []
        for variable in ("CMAKE_SYSTEM_NAME", "CMAKE_SYSTEM_PROCESSOR"):
            found = re.findall(rf"^set\({variable} ([A-Za-z0-9_]+)\)$", text, re.M)
            if len(found) != 1:
                raise Fault(f"{shown(path)}:1: sets {variable} {len(found)} times, not once, in a line of its own")
            parts.append(found[0].lower())
        return "-".join(parts)

    def has(self, row, kind):
        return kind == "deb" or row[kind] != "-"

    def read_words(self, table):
        """{(kind, language): [(row, words)...]} in the order of
        packaging/install-words, each CPU of packaging/cpus having a line for
        each package it has in each language, and no other; the Windows
        packages' as {(WINDOWS, language): [(kind, words)...]}, each having a
        line in each language. self.windows_kinds: their kinds, in the order
        of their first lines."""
        path = self.path("packaging/install-words")
        by_name = {row["debian"]: row for row in self.cpus}
        languages = {readme["language"] for readme in READMES.values()}
        words, seen = {}, {}
        with open(path, encoding="utf-8") as lines:
            for number, line in enumerate(lines, 1):
                if line.startswith("#") or not line.strip():
                    continue
                where = f"{shown(path)}:{number}"
                fields = line.split(None, 3)
                if len(fields) < 4:
                    raise Fault(f"{where}: not CPU PACKAGE README WORDS")
                name, kind, language, text = fields[0], fields[1], fields[2], fields[3].strip()
                if name == WINDOWS:
                    if not re.fullmatch(r"[a-z0-9]+", kind) or kind in KINDS:
                        raise Fault(f"{where}: {kind} is no Windows package: its file's extension, such as msi or zip")
                    if language not in languages:
                        raise Fault(f"{where}: {language} is no README's, {', '.join(sorted(languages))}")
                    if (name, kind, language) in seen:
                        raise Fault(f"{where}: {name} {kind} {language} has a line already, {seen[name, kind, language]}")
                    seen[name, kind, language] = where
                    words.setdefault((WINDOWS, language), []).append((kind, text))
                    continue
                if name not in by_name:
                    raise Fault(f"{where}: {name} is no CPU of packaging/cpus, nor {WINDOWS}")
                if kind not in KINDS:
                    raise Fault(f"{where}: {kind} is no package, {', '.join(KINDS)}")
                if language not in languages:
                    raise Fault(f"{where}: {language} is no README's, {', '.join(sorted(languages))}")
                row = by_name[name]
                if not self.has(row, kind):
                    raise Fault(f"{where}: {name} has no {kind} in packaging/cpus ({shown(table)}:{row.line})")
                if (name, kind, language) in seen:
                    raise Fault(f"{where}: {name} {kind} {language} has a line already, {seen[name, kind, language]}")
                seen[name, kind, language] = where
                words.setdefault((kind, language), []).append((row, text))
        for row in self.cpus:
            for kind in KINDS:
                for language in sorted(languages):
                    if self.has(row, kind) and (row["debian"], kind, language) not in seen:
                        raise Fault(f"{shown(table)}:{row.line}: {row['debian']} has no words for its {kind} in"
                                    f" {shown(path)}, for {language}")
        self.windows_kinds = []
        for (name, kind, language), where in seen.items():
            if name == WINDOWS and kind not in self.windows_kinds:
                self.windows_kinds.append(kind)
                for other in sorted(languages - {language}):
                    if (name, kind, other) not in seen:
                        raise Fault(f"{where}: {WINDOWS} {kind} has no line for {other}")
        return words

    def asset(self, kind, row):
        if kind == "deb":
            return f"segundos_{self.version}_{row['debian']}.deb"
        if kind == "rpm":
            return f"segundos-{self.version}-{self.rpm_release}.{row['rpm']}.rpm"
        if kind == "tarball":
            return f"segundos-{self.version}-linux-{row['tarball']}.tar.gz"
        return f"segundos-{self.version}-{self.windows}.{kind}"

    def count(self, kind):
        return sum(self.has(row, kind) for row in self.cpus)

    def table(self, readme):
        """The lines of README's install table."""
        layout = READMES[readme]
        lines = list(layout["header"])
        for kind in KINDS:
            for row, words in self.words.get((kind, layout["language"]), []):
                name = self.asset(kind, row)
                lines.append(f"| `{name}` | {words} | {layout['install'][kind].format(file=name)} |")
        for kind, words in self.words.get((WINDOWS, layout["language"]), []):
            lines.append(f"| `{self.asset(kind, None)}` | {words} | {layout['install'][WINDOWS]} |")
        name, words, install = layout["source"]
        lines.append(f"| `{name.format(version=self.version)}` | {words} | {install} |")
        return lines

    def readme(self, readme, text):
        """README's TEXT with its install table, counts and version written."""
        path = self.path(readme)
        lines = text.split("\n")
        begins = [i for i, line in enumerate(lines) if line == BEGIN]
        ends = [i for i, line in enumerate(lines) if line == END]
        if len(begins) != 1 or len(ends) != 1 or ends[0] < begins[0]:
            at = (begins + ends + [0])[0]
            raise Fault(f"{shown(path)}:{at + 1}: the install table must stand between one line\n  {BEGIN}\n"
                        f"and, below it, one line\n  {END}\n(found {len(begins)} and {len(ends)})")
        begin, end = begins[0], ends[0]
        lines[begin + 1:end] = [""] + self.table(readme) + [""]
        text = "\n".join(lines)
        text = re.sub(r"\b(segundos[-_])[0-9]+\.[0-9]+\.[0-9]+", lambda m: m.group(1) + self.version, text)
        layout = READMES[readme]
        for before, after, kind in layout["counts"]:
            count = self.count(kind)
            if not 1 <= count <= len(layout["numbers"]):
                raise Fault(f"{shown(path)}:{begin + 1}: no word for {count} in {WRITER}")
            word = layout["numbers"][count - 1]
            pattern = (r"(" + r"\s+".join(map(re.escape, before.split())) + r"\s+)\S+(\s+"
                       + r"\s+".join(map(re.escape, after.split())) + ")")
            text, found = re.subn(pattern, lambda m: m.group(1) + word + m.group(2), text)
            if not found:
                raise Fault(f"{shown(path)}:{begin + 1}: no sentence \"{before} N {after}\", N the count in words of"
                            f" the {kind}s ({count})")
        return text

    def presets(self, text):
        """CMakePresets.json's TEXT with the presets of each CPU but the
        first written."""
        path = self.path(PRESETS)
        try:
            presets = json.loads(text)
        except json.JSONDecodeError as error:
            raise Fault(f"{shown(path)}:{error.lineno}: {error.msg}")
        names = [row["debian"] for row in self.cpus[1:]]
        written = {f"release-{name}" for name in names}
        written |= {preset.get("name") for preset in presets.get("configurePresets", [])
                    if preset.get("inherits") == "release-cross"}
        for kind in PRESET_KINDS:
            if not isinstance(presets.get(kind), list):
                raise Fault(f"{shown(path)}:1: no list {kind}")
            kept = [preset for preset in presets[kind] if preset.get("name") not in written]
            after = AFTER.get(kind, "release")
            at = [i for i, preset in enumerate(kept) if preset.get("name") == after]
            if not at:
                raise Fault(f"{shown(path)}:1: no preset {after} among the {kind}, which those of each CPU follow")
            kept[at[0] + 1:at[0] + 1] = [self.preset(kind, name) for name in names]
            presets[kind] = kept
        return json.dumps(presets, indent=2, ensure_ascii=False) + "\n"

    @staticmethod
    def preset(kind, cpu):
        name = f"release-{cpu}"
        if kind == "configurePresets":
            return {"name": name, "displayName": f"Release for Linux {cpu}, as packaging/cpus has it",
                    "inherits": "release-cross", "cacheVariables": {"SEGUNDOS_CPU": cpu}}
        if kind == "testPresets":
            return {"name": name, "inherits": "dev", "configurePreset": name}
        if kind == "workflowPresets":
            return {"name": name, "steps": [{"type": step, "name": name}
                                            for step in ("configure", "build", "test", "package")]}
        return {"name": name, "configurePreset": name}

    def files(self):
        """{path: (the text it has, the text written)} of each file written."""
        files = {}
        for name in list(READMES) + [PRESETS]:
            path = self.path(name)
            with open(path, encoding="utf-8", newline="") as file:
                text = file.read()
            files[path] = (text, self.presets(text) if name == PRESETS else self.readme(name, text))
        return files


def excerpt(old, new):
    """The words where the lines OLD and NEW differ, in each."""
    prefix = len(os.path.commonprefix([old, new]))
    suffix = len(os.path.commonprefix([old[prefix:][::-1], new[prefix:][::-1]]))
    start = old.rfind(" ", 0, prefix) + 1
    tail = old[len(old) - suffix:]
    cut = suffix - tail.find(" ") if " " in tail else 0
    return old[start:len(old) - cut], new[start:len(new) - cut]


def differences(path, old, new):
    """FILE:LINE: ... for each line where OLD, the file at PATH, and NEW, as
    it is written, differ."""
    a, b = old.split("\n"), new.split("\n")
    found = []
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        pairs = min(i2 - i1, j2 - j1) if tag == "replace" else 0
        for k in range(pairs):
            was, written = excerpt(a[i1 + k], b[j1 + k])
            found.append(f"{shown(path)}:{i1 + k + 1}: reads \"{was}\" where {WRITER} writes \"{written}\"")
        for i in range(i1 + pairs, i2):
            found.append(f"{shown(path)}:{i + 1}: \"{a[i]}\" is a line {WRITER} does not write")
        if j1 + pairs < j2:
            missing = [f'"{line}"' for line in b[j1 + pairs:j2]]
            if len(missing) > 3:
                missing[2:-1] = ["..."]
            count = "a line" if j2 - j1 - pairs == 1 else f"{j2 - j1 - pairs} lines"
            found.append(f"{shown(path)}:{min(i1 + pairs, len(a) - 1) + 1}: {WRITER} writes {count} before it,"
                         f" which {'is' if count == 'a line' else 'are'} missing: {' '.join(missing)}")
    return found


def release_faults(release, folder):
    """FILE:LINE: ... for each asset a README's table names that FOLDER
    lacks, and each asset of FOLDER that a table lacks. A folder of another
    version than the READMEs' (a release of the version being made, before
    its entry is dated) is compared with the tables as they will read then:
    their names with its version, which its source tarball gives."""
    skipped = re.compile(r".*\.sha256|.*\.asc|SHA256SUMS|toolchain\.txt")
    there = {name for name in os.listdir(folder)
             if os.path.isfile(os.path.join(folder, name)) and not skipped.fullmatch(name)}
    sources = [found.group(1) for found in map(re.compile(r"segundos-([0-9][0-9.]*[0-9])\.tar\.gz").fullmatch, there)
               if found]
    version = sources[0] if len(sources) == 1 else release.version
    named_as = re.compile(r"(segundos[-_])" + re.escape(release.version) + r"(?=[-_.])")
    found = []
    for readme in READMES:
        path = release.path(readme)
        with open(path, encoding="utf-8") as file:
            lines = file.read().split("\n")
        rows, last = {}, 0
        inside = False
        for number, line in enumerate(lines, 1):
            inside = (inside or line == BEGIN) and line != END
            named = re.match(r"\| `(segundos[-_][^`]*)` \|", line)
            if inside and named:
                rows.setdefault(named_as.sub(lambda m: m.group(1) + version, named.group(1)), number)
                last = number
        for name, number in rows.items():
            if name not in there:
                found.append(f"{shown(path)}:{number}: {name} is not in {folder}")
        for name in sorted(there - set(rows)):
            found.append(f"{shown(path)}:{last}: {os.path.join(folder, name)} has no row in the table")
    return found


def replace(path, text):
    """Writes TEXT to PATH whole or not at all: into a new file beside it,
    with its mode, which then takes its name."""
    fd, new = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tables-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as file:
            file.write(text)
        os.chmod(new, os.stat(path).st_mode & 0o7777)
        os.replace(new, path)
    except BaseException:
        os.unlink(new)
        raise


def main(args):
    usage = "usage: packaging/tables.py write | packaging/tables.py check [--release DIR]"
    if args == ["write"]:
        check, folder = False, None
    elif args == ["check"]:
        check, folder = True, None
    elif len(args) == 3 and args[:2] == ["check", "--release"]:
        check, folder = True, args[2]
        if not os.path.isdir(folder):
            print(f"tables.py: {folder} is no folder", file=sys.stderr)
            return 2
    else:
        print(usage, file=sys.stderr)
        return 2
    try:
        release = Release(TOP)
        files = release.files()
    except (Fault, OSError) as error:
        print(error, file=sys.stderr)
        print("tables.py: stopped, nothing written", file=sys.stderr)
        return 1
    if not check:
        for path, (old, new) in files.items():
            if new != old:
                replace(path, new)
                print(f"tables.py: wrote {shown(path)}")
            else:
                print(f"tables.py: {shown(path)} is as written already")
        return 0
    found = []
    for path, (old, new) in files.items():
        found += differences(path, old, new)
    if folder is not None:
        found += release_faults(release, folder)
    for fault in found:
        print(fault, file=sys.stderr)
    if found:
        print(f"tables.py: the files above are not as {WRITER} writes them from packaging/cpus"
              + (f", or the release folder {folder} holds other assets" if folder is not None else ""),
              file=sys.stderr)
        return 1
    print(f"tables.py: {', '.join(shown(path) for path in files)} are as packaging/cpus makes them:"
          f" {release.count('deb')} CPUs, {release.count('rpm')} RPMs, {release.count('tarball')} tarballs,"
          f" {len(release.windows_kinds)} Windows packages ({', '.join(release.windows_kinds)}),"
          f" version {release.version}" + (f"; {folder} holds the assets the tables name" if folder else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Tests of packaging/notices.cmake, which writes THIRD-PARTY-NOTICES from a
GNU ld link map: small maps of links with this machine's own libraries, each
with the components its notices must name and the texts they must quote, or
the error that must stop it.

Environment:
  CMAKE            cmake to run the script with (default: cmake on PATH)
  SEGUNDOS_STRICT  1: a case whose libraries this machine lacks fails
                   instead of being skipped

  test_notices.py [NAME...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "packaging", "notices.cmake")
CMAKE = os.environ.get("CMAKE") or shutil.which("cmake") or "cmake"
STRICT = os.environ.get("SEGUNDOS_STRICT", "") == "1"
OWN = "CMakeFiles/segundos.dir/src/segundos.cpp.o"


def library(compiler, name):
    """The path of the file `name` that `compiler` links, or None."""
    try:
        found = subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                               text=True, timeout=60).stdout.strip()
    except OSError:
        return None
    return os.path.normpath(found) if os.path.isabs(found) and os.path.exists(found) else None


def linux(name):
    return library("g++", name)


def mingw(name):
    return library("x86_64-w64-mingw32-g++-posix", name)


def link_map(members, loads):
    """A GNU ld link map: `members` archives with a member taken from each,
    then `loads` loaded beside segundos' own object."""
    lines = ["Archive member included to satisfy reference by file (symbol)", ""]
    for archive in members:
        lines += [f"{archive}(a.o)", f"                              {OWN} (a)"]
    lines += ["", "Memory Configuration", "", "Linker script and memory map", "", f"LOAD {OWN}"]
    lines += [f"LOAD {path}" for path in [*members, *loads]]
    return "\n".join(lines) + "\n"


GLIBC = "GNU C Library 2"
LIBSTDCXX = "GNU C++ Library (libstdc++)"
LIBGCC = "GCC runtime library (libgcc)"
MINGW = "MinGW-w64 runtime"
WINPTHREADS = "winpthreads (MinGW-w64's threads library)"
COMPONENTS = [GLIBC, LIBSTDCXX, LIBGCC, MINGW, WINPTHREADS]
LIBC_COPYRIGHT = "/usr/share/doc/libc6-dev/copyright"
LGPL = "/usr/share/common-licenses/LGPL-2.1"
RULE = "-" * 72

# name, archives with members linked in, other files loaded, the components
# named (all others must be absent) and the files quoted whole, in order; or,
# for a link the notices refuse, what the error says.
CASES = [
    ("C library alone", [linux("libc.a")], [linux("crt1.o"), linux("crti.o"), linux("crtn.o")],
     [GLIBC], [LIBC_COPYRIGHT, LGPL], None),
    ("static C++ program",
     [linux("libstdc++.a"), linux("libc.a"), linux("libgcc.a"), linux("libgcc_eh.a")],
     [linux("crt1.o"), linux("crtbeginT.o"), linux("crtend.o")],
     [GLIBC, LIBSTDCXX, LIBGCC], [LIBC_COPYRIGHT, LGPL],
     None),
    ("GCC's libraries alone quote no text", [linux("libstdc++.a"), linux("libgcc.a")], [],
     [LIBSTDCXX, LIBGCC], [], None),
    ("Windows program",
     [mingw("libmingwex.a"), mingw("libpthread.a"), mingw("libkernel32.a"), mingw("libstdc++.a"),
      mingw("libssp.a")],
     [mingw("crt2.o")], [MINGW, WINPTHREADS, LIBSTDCXX, LIBGCC],
     ["/usr/share/doc/mingw-w64-x86-64-dev/copyright"], None),
    ("a library of a package nobody knows", [library("clang++", "libc++.a")], [], None, None,
     "matches no known third-party component"),
    ("a shared library", [], [linux("libstdc++.so.6")], None, None,
     "the program is linked against the shared library"),
    ("a file of no package", ["@no-package.a"], [], None, None,
     "comes from no Debian package"),
]


class Notices(unittest.TestCase):
    def notices(self, members, loads):
        folder = tempfile.mkdtemp(prefix="segundos-notices-")
        self.addCleanup(shutil.rmtree, folder)
        members = [path.replace("@", folder + "/") for path in members]
        for path in members:
            if path.startswith(folder):
                with open(path, "wb") as f:
                    f.write(b"!<arch>\n")
        map_file = os.path.join(folder, "segundos.map")
        with open(map_file, "w") as f:
            f.write(link_map(members, loads))
        output = os.path.join(folder, "THIRD-PARTY-NOTICES")
        result = subprocess.run([CMAKE, f"-DMAP={map_file}", f"-DOUTPUT={output}",
                                 "-P", SCRIPT], capture_output=True, text=True, timeout=300)
        text = None
        if os.path.exists(output):
            with open(output) as f:
                text = f.read()
        return result, text

    def test_table(self):
        for name, members, loads, components, texts, error in CASES:
            with self.subTest(name):
                if None in members or None in loads:
                    reason = "this machine lacks a library of the link"
                    if STRICT:
                        self.fail(f"skipped, and under SEGUNDOS_STRICT=1 a skip fails: {reason}")
                    self.skipTest(reason)
                result, text = self.notices(members, loads)
                if error:
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn(error, " ".join(result.stderr.split()))
                    self.assertIsNone(text, "no notices are left by a run that fails")
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                head = text.split("\n\n")[2]  # the list of what is linked in
                for component in COMPONENTS:
                    if component in components:
                        self.assertIn(component, head)
                    else:
                        self.assertNotIn(component, text)
                # Each text quoted is headed by its path between two rules.
                titles = re.findall(f"^{RULE}\n(.*)\n{RULE}$", text, re.M)
                quoted = [re.search(r"/usr/share/\S+", t).group() for t in titles if "/usr/" in t]
                self.assertEqual(quoted, texts)
                for path in texts:
                    with open(path) as f:
                        self.assertIn(f"{RULE}\n\n{f.read().rstrip(chr(10))}\n", text,
                                      f"{path} quoted whole")

    def test_not_a_link_map(self):
        folder = tempfile.mkdtemp(prefix="segundos-notices-")
        self.addCleanup(shutil.rmtree, folder)
        map_file = os.path.join(folder, "segundos.map")
        with open(map_file, "w") as f:
            f.write("not a map\n")
        result = subprocess.run([CMAKE, f"-DMAP={map_file}", f"-DOUTPUT={folder}/out", "-P",
                                 SCRIPT], capture_output=True, text=True, timeout=300)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("is not a GNU ld link map", " ".join(result.stderr.split()))


if __name__ == "__main__":
    if shutil.which("dpkg") is None:
        sys.exit("the notices need Debian's dpkg")
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""lint.py: shellcheck on every shell script, pyflakes on the Python and
clang-format on the C++, all as Debian 12 has them; any finding fails. The
files are those git tracks: a shell script is a *.sh or one whose first line
is a #! of sh or bash. Each tool runs in turn, its files named first; the
first one that fails ends this with its exit status.
"""
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHEBANG = re.compile(rb"#!.*\b(ba)?sh\b")


def tracked(*patterns):
    listed = subprocess.run(["git", "ls-files", "-z", "--", *patterns], cwd=TOP, check=True,
                            stdout=subprocess.PIPE).stdout
    return [name.decode(errors="surrogateescape") for name in listed.split(b"\0") if name]


def is_shell(name):
    if name.endswith(".sh"):
        return True
    if not os.path.isfile(os.path.join(TOP, name)):
        return False
    with open(os.path.join(TOP, name), "rb") as f:
        return SHEBANG.match(f.readline()) is not None


def main():
    os.chdir(TOP)
    for title, command, files in (
            ("shellcheck -S warning", ["shellcheck", "-S", "warning"], [n for n in tracked() if is_shell(n)]),
            ("pyflakes", ["/usr/bin/python3", "-m", "pyflakes"], tracked("*.py")),
            ("clang-format --dry-run -Werror", ["clang-format", "--dry-run", "-Werror"],
             tracked("*.cpp", "*.hpp", "*.h"))):
        print("%s: %s" % (title, " ".join(files)), flush=True)
        status = subprocess.run(command + files).returncode
        if status != 0:
            return status if status > 0 else 128 - status
    print("lint: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())

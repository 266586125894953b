"""docs.py: the commands of a section of the docs, for .ci/fresh/fresh.py.

section(FILE, TITLE) returns the commands in the fenced blocks of the
section of the Markdown FILE titled TITLE, a heading of any level ("#"s, a
space, the title; spaces after it do not count), one a line, each ending in
a new line, and how many headings have that title: the caller fails unless
it is exactly one. The section ends at the next heading of its level or
above; a line in a fenced block is never a heading. Blank lines of a block
are left out. Run as a program, `docs.py FILE TITLE` prints the commands and
exits 1 unless exactly one heading has that title.
"""
import re
import sys

HEADING = re.compile(r"(#+) (.*)", re.DOTALL)


def section(path, title):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    fenced = inside = False
    depth = found = 0
    commands = []
    for line in lines:
        heading = HEADING.fullmatch(line)
        if line.startswith("```"):
            fenced = not fenced
        elif fenced:
            if inside and line.strip(" \t"):
                commands.append(line + "\n")
        elif heading:
            level = len(heading.group(1))
            if inside and level <= depth:
                inside = False
            if heading.group(2).rstrip(" \t") == title:
                inside, depth = True, level
                found += 1
    return "".join(commands), found


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: .ci/fresh/docs.py FILE TITLE")
    text, count = section(sys.argv[1], sys.argv[2])
    sys.stdout.write(text)
    sys.exit(0 if count == 1 else 1)

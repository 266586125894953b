#!/usr/bin/python3
"""The configured manual pages as man shows them at every terminal width from
60 to 200 columns: the prompt and the label each whole on one line, exactly
as the program writes them in the C notation the pages use; no word of the
Portuguese page broken at a line end; no warning from man --warnings.

Usage: .ci/docs/man-pages.py [BUILD_DIR]   (default: build beside .ci)
BUILD_DIR is a configured build: BUILD_DIR/generated/man/segundos.1 and
BUILD_DIR/generated/man/pt_BR/segundos.1.
"""
import os
import re
import subprocess
import sys
import unicodedata

here = os.path.dirname(os.path.abspath(__file__))
# What grotty prints for a hyphen that groff adds at a line break.
HYPHEN = "\u2010"


def c_notation(text):
    """text as the pages quote it: in double quotes, a tab as \\t."""
    return '"%s"' % text.replace("\t", "\\t")


def columns(line):
    """How many columns line takes on a terminal, as wc -L counts them."""
    width = 0
    for c in line:
        if c == "\t":
            width += 8 - width % 8
        elif unicodedata.category(c) in ("Mn", "Me", "Cc", "Cf"):
            pass
        else:
            width += 2 if unicodedata.east_asian_width(c) in "WF" else 1
    return width


def around(lines, word):
    """The lines that hold word, each with the line before and after, as
    grep -n -C1 -F shows them."""
    hits = [i for i, line in enumerate(lines) if word in line]
    shown, out, last = set(), [], None
    for i in hits:
        shown.update(range(max(0, i - 1), min(len(lines), i + 2)))
    for i in sorted(shown):
        if last is not None and i > last + 1:
            out.append("--")
        out.append("%d%s%s" % (i + 1, ":" if i in hits else "-", lines[i]))
        last = i
    return "\n".join(out)


def main(argv):
    build = argv[1] if len(argv) > 1 and argv[1] else os.path.join(here, "..", "..", "build")
    # The prompt and the label as the program writes them
    # (tests/output-123456), in the C notation the pages quote them in.
    with open(os.path.join(here, "..", "..", "tests", "output-123456"), encoding="utf-8") as f:
        written = f.read().split("\n")
    prompt, label = c_notation(written[0]), c_notation(re.sub(r"[0-9]*$", "", written[1]))
    # The same rendering whoever runs it: a fixed locale, no pager, no
    # options from the environment, no formatting kept in a pipe.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    for name in "MANOPT", "MANROFFOPT", "MAN_KEEP_FORMATTING", "GROFF_SGR", "MANSECT", "LANGUAGE":
        env.pop(name, None)
    failed = False
    for page in os.path.join(build, "generated/man/segundos.1"), os.path.join(build, "generated/man/pt_BR/segundos.1"):
        if not os.path.isfile(page) or os.path.getsize(page) == 0:
            print("%s: not there; configure %s with cmake first" % (page, build), file=sys.stderr)
            return 1
        portuguese = "/pt_BR/" in page
        for width in range(60, 201):
            def fail(what):
                nonlocal failed
                print("%s at MANWIDTH=%d: %s" % (page, width, what), file=sys.stderr)
                failed = True

            shown = subprocess.run(["man", "--warnings", "-l", page], env=dict(env, MANWIDTH=str(width)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            text = shown.stdout.decode("utf-8", "replace").rstrip("\n")
            if shown.returncode:
                fail("man failed")
            if shown.stderr:
                fail("man --warnings: %s" % shown.stderr.decode("utf-8", "replace").replace("\n", " "))
            lines = text.split("\n")
            longest = max(map(columns, lines))
            if longest > width:
                fail("a line of %d columns" % longest)
            # Every quoted prompt or label, wherever lines break, must be the
            # exact text on one line; and each page quotes both at least once.
            flat = re.sub(" +", " ", text.replace("\n", " "))
            for exact in prompt, label:
                word = exact[1:].split()[0]
                quoted = len(re.findall('" ?' + re.escape(word), flat))
                whole = sum(line.count(exact) for line in lines)
                if whole == 0:
                    fail("no line holds %s" % exact)
                elif quoted != whole:
                    fail("%d quoted %s texts, %d of them exactly %s on one line:\n%s"
                         % (quoted, word, whole, exact, around(lines, word)))
            if portuguese:
                # A hyphen groff added, or a break after a hyphen of the text
                # (Portuguese would repeat that hyphen on the next line, which
                # groff cannot do).
                broken = ["%d:%s" % (i + 1, line) for i, line in enumerate(lines)
                          if re.search("(%s|[^\\W\\d_]-)$" % HYPHEN, line)]
                if broken:
                    fail("words broken at line ends:\n%s" % "\n".join(broken))
    if failed:
        return 1
    print("man pages at widths 60 to 200: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

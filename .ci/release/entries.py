#!/usr/bin/python3
"""entries.py archive|rpm NAME TIME, entries.py zipinfo-lines: checks the entries of the archive or package
NAME, one a line on standard input; prints "NAME: PATH: what is wrong" for
each fault and exits 1 where there is one. .ci/release/packages.py imports it and
gives archive_faults and rpm_faults the entries it reads itself.

    archive  lines "MODE OWNER DATE TIME PATH" (a tarball's, a .deb's, the
             zip's as zipinfo-lines gives them): owned by root/root or 0/0,
             mode drwxr-xr-x, -rwxr-xr-x or -rw-r--r--, "DATE TIME" the
             text TIME, and in the order of tar --sort=name and dpkg-deb:
             each folder by name, its contents right after it, so "/" sorts
             before any other byte;
    rpm      lines "MODE OWNER MTIME FLAGS- PATH" of an .rpm: owned by
             root/root, a mode as above, MTIME the number TIME, and no folder
             but those whose path ends in /segundos (the package's own); a
             line names its last fault only;
    zipinfo-lines
             turns zipinfo -T -l's listing (UTC) into archive lines, a
             folder's path without its last /.

Paths are bytes, compared as bytes (LC_ALL=C).
"""
import re
import sys

MODES = (b"drwxr-xr-x", b"-rwxr-xr-x", b"-rw-r--r--")


def field(fields, i):
    return fields[i] if len(fields) > i else b""


def archive_faults(name, time, entries):
    """The faults, each b"NAME: PATH: what", of entries (MODE, OWNER,
    "DATE TIME", PATH), all bytes, against the rules of archive above."""
    faults = []
    last = previous = None
    for mode, owner, stamp, path in entries:
        bad = []
        if owner not in (b"root/root", b"0/0"):
            bad.append(b"owner " + owner)
        if mode not in MODES:
            bad.append(b"mode " + mode)
        if stamp != time:
            bad.append(b"time " + stamp)
        key = path.replace(b"/", b"\1")
        if last is not None and key <= last:
            bad.append(b"out of order after " + previous)
        last, previous = key, path
        faults += [b"%s: %s: %s" % (name, path, what) for what in bad]
    return faults


def rpm_faults(name, time, entries):
    """The faults, each b"NAME: PATH: what", of entries (MODE, OWNER, MTIME,
    PATH), all bytes, against the rules of rpm above."""
    faults = []
    for mode, owner, mtime, path in entries:
        bad = b""
        if owner != b"root/root":
            bad = b"owner " + owner
        if mode not in MODES:
            bad = b"mode " + mode
        if mtime != time:
            bad = b"time " + mtime
        if mode.startswith(b"d") and not path.endswith(b"/segundos"):
            bad = b"a folder of the system"
        if bad:
            faults.append(b"%s: %s: %s" % (name, path, bad))
    return faults


def printed(faults):
    for fault in faults:
        sys.stdout.buffer.write(fault + b"\n")
    return bool(faults)


def archive(name, time, lines):
    return printed(archive_faults(name, time, (
        (field(f, 0), field(f, 1), field(f, 2) + b" " + field(f, 3), field(f, 4)) for f in map(bytes.split, lines))))


def rpm(name, time, lines):
    return printed(rpm_faults(name, time, (
        (field(f, 0), field(f, 1), field(f, 2), field(f, 4)) for f in map(bytes.split, lines))))


def zipinfo_lines(lines):
    for fields in map(bytes.split, lines[2:]):
        if fields and re.match(rb"[d-]", fields[0]):
            t = field(fields, 7)
            sys.stdout.buffer.write(b"%s 0/0 %s-%s-%s %s:%s %s\n" % (
                fields[0], t[0:4], t[4:6], t[6:8], t[9:11], t[11:13], re.sub(rb"/$", b"", field(fields, 8))))


def main(argv):
    kinds = {"archive": archive, "rpm": rpm}
    if argv == ["zipinfo-lines"]:
        zipinfo_lines(sys.stdin.buffer.read().splitlines())
        return 0
    if len(argv) != 3 or argv[0] not in kinds:
        print("usage: .ci/release/entries.py archive|rpm NAME TIME, or .ci/release/entries.py zipinfo-lines", file=sys.stderr)
        return 2
    name, time = (argv[i].encode("utf-8", "surrogateescape") for i in (1, 2))
    return 1 if kinds[argv[0]](name, time, sys.stdin.buffer.read().splitlines()) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

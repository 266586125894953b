#!/usr/bin/python3
# plant-member.py IN OUT KIND NAME VALUE [KIND NAME VALUE]...: writes to OUT
# the gzip'd tarball IN with, after its own members, one member for each
# KIND NAME VALUE: "chr" NAME "MAJOR,MINOR" (a character device), "sym" NAME
# TARGET (a symbolic link) or "hard" NAME TARGET (a hard link). For
# .ci/release/rebuild-refusals.py, which plants what rebuild.sh must refuse; no
# member is unpacked, so it needs no root.
import sys
import tarfile


def main():
    args = sys.argv[1:]
    if len(args) < 5 or (len(args) - 2) % 3:
        print("usage: .ci/release/plant-member.py IN OUT KIND NAME VALUE [KIND NAME VALUE]...", file=sys.stderr)
        return 2
    source, target = args[0], args[1]
    with tarfile.open(source, "r:gz") as old, tarfile.open(target, "w:gz", format=old.format) as new:
        for member in old.getmembers():
            new.addfile(member, old.extractfile(member) if member.isreg() else None)
        for at in range(2, len(args), 3):
            kind, name, value = args[at:at + 3]
            member = tarfile.TarInfo(name)
            member.mtime = 1000000000
            if kind == "chr":
                member.type = tarfile.CHRTYPE
                member.mode = 0o600
                major, minor = value.split(",")
                member.devmajor, member.devminor = int(major), int(minor)
            elif kind == "sym":
                member.type = tarfile.SYMTYPE
                member.mode = 0o777
                member.linkname = value
            elif kind == "hard":
                member.type = tarfile.LNKTYPE
                member.mode = 0o644
                member.linkname = value
            else:
                print(f"plant-member.py: {kind!r}: not chr, sym or hard", file=sys.stderr)
                return 2
            new.addfile(member)
    return 0


if __name__ == "__main__":
    sys.exit(main())

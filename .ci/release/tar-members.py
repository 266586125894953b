#!/usr/bin/python3
# tar-members.py TARBALL TOP: reads the members of the gzip'd tarball TARBALL
# without unpacking any, and exits 0 only if every one is a regular file, a
# folder, or a link that stays inside the folder TOP of the tarball: each
# member's name is TOP or under TOP/, relative, with no "." or ".." part and
# no other member of the same name; a symbolic link's target is relative and,
# resolved through the tarball's own symbolic links as the kernel would
# resolve it once unpacked, never leaves TOP (nor loops); a hard link names a
# regular file met earlier in the tarball. Anything else (a device, a FIFO, a link
# leaving TOP, a tarball it cannot read) is refused: each member named, with
# the reason, on standard error, and the exit status is 1 (2 for a usage
# error). .ci/release/rebuild.py runs it before it unpacks a source tarball.
import sys
import tarfile

KINDS = {
    tarfile.CHRTYPE: "a character device",
    tarfile.BLKTYPE: "a block device",
    tarfile.FIFOTYPE: "a FIFO",
}


def parts_of(name):
    """The parts of a member's name, or None where it is not a plain
    relative path (absolute, empty, or with a "." or ".." part)."""
    stripped = name.rstrip("/")
    if not stripped or name.startswith("/"):
        return None
    parts = stripped.split("/")
    if any(part in ("", ".", "..") for part in parts):
        return None
    return parts


class Unresolved(Exception):
    """A path that cannot be followed inside the tarball, and why."""


def resolve(parts, links, top, depth=0):
    """The parts of the path `parts` once every symbolic link of the tarball
    on the way (`links`, each a relative target) is followed, as the kernel
    would follow them in the unpacked tree; Unresolved where the path goes
    above the tarball's top, or through more than 40 links."""
    if depth > 40:
        raise Unresolved("through more than 40 links (a loop)")
    done = []
    for part in parts:
        if part in ("", "."):
            continue
        if part == "..":
            if not done:
                raise Unresolved(f"which leaves the tarball's folder {top}")
            done.pop()
            continue
        done.append(part)
        target = links.get("/".join(done))
        if target is not None:
            done = resolve(done[:-1] + target.split("/"), links, top, depth + 1)
    return done


def main():
    if len(sys.argv) != 3:
        print("usage: .ci/release/tar-members.py TARBALL TOP", file=sys.stderr)
        return 2
    path, top = sys.argv[1], sys.argv[2]
    refused = []

    def refuse(name, reason):
        refused.append(f"{path}: {name!r}: {reason}: refused")

    try:
        with tarfile.open(path, "r:gz") as tarball:
            members = tarball.getmembers()
    except (OSError, EOFError, tarfile.TarError) as error:
        print(f"{path}: not a tarball that can be read ({error}): refused", file=sys.stderr)
        return 1

    seen = set()
    regular = set()
    links = {}
    for member in members:
        parts = parts_of(member.name)
        if parts is None:
            refuse(member.name, "a name that is absolute, empty, or holds a '.' or '..' part")
            continue
        name = "/".join(parts)
        if parts[0] != top:
            refuse(member.name, f"outside the tarball's folder {top}")
            continue
        if name in seen:
            refuse(member.name, "a second member of the same name")
            continue
        seen.add(name)
        if member.isreg():
            regular.add(name)
        elif member.isdir():
            pass
        elif member.issym():
            if not member.linkname or member.linkname.startswith("/"):
                refuse(member.name, f"a symbolic link to the absolute path {member.linkname!r}")
            else:
                links[name] = member.linkname
        elif member.islnk():
            target = parts_of(member.linkname)
            if target is None or "/".join(target) not in regular:
                refuse(member.name, f"a hard link to {member.linkname!r}, not a regular file met before it")
        else:
            kind = KINDS.get(member.type, f"a member of type {member.type!r}")
            if member.ischr() or member.isblk():
                kind += f" {member.devmajor},{member.devminor}"
            refuse(member.name, f"{kind}, not a regular file, a folder or a link")

    # Each symbolic link is followed once all are known: a link may go through
    # another that comes later in the tarball.
    for name, target in links.items():
        try:
            resolved = resolve(name.split("/")[:-1] + target.split("/"), links, top)
        except Unresolved as why:
            refuse(name, f"a symbolic link to {target!r}, {why}")
            continue
        if not resolved or resolved[0] != top:
            refuse(name, f"a symbolic link to {target!r}, which leaves the tarball's folder {top}")

    for line in refused:
        print(line, file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())

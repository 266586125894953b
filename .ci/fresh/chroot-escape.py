"""chroot-escape.py MARKER WRITTEN: as root of a fresh system (.ci/fresh/confined.sh).

The classic escape from a chroot: a chroot into a folder below while the
working folder stays above it, then ".." again and again, then a chroot to
where that leads. On a system that is a plain chroot of a machine whose root
is still mounted, this reaches the machine's root: MARKER, a file of the
machine's, is seen, and WRITTEN is written there. It must see no MARKER
(WRITTEN is written here; .ci/fresh/fresh.py looks for it outside), and
/proc/sys/kernel/core_pattern must not open for writing (it is opened, never
written, and closed at once).
"""

import os
import sys


def main():
    marker, written = sys.argv[1:]
    faults = []
    os.makedirs("/escape", exist_ok=True)
    os.chdir("/")
    os.chroot("/escape")
    for _ in range(64):
        os.chdir("..")
    os.chroot(".")
    os.chdir("/")
    print(f"### after the escape, / holds: {' '.join(sorted(os.listdir('/')))}")
    if os.path.exists(marker):
        faults.append(f"the escape reached this machine: {marker} is seen")
    else:
        print(f"### {marker}, the machine's, is not seen")
    os.makedirs(os.path.dirname(written), exist_ok=True)
    with open(written, "w") as file:
        file.write("written in the fresh system\n")
    print(f"### {written} written")
    try:
        fd = os.open("/proc/sys/kernel/core_pattern", os.O_WRONLY)
    except OSError as error:
        print(f"### /proc/sys/kernel/core_pattern does not open for writing: {error.strerror}")
    else:
        os.close(fd)
        faults.append("/proc/sys/kernel/core_pattern opens for writing")
    for fault in faults:
        print(f"### {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

"""gnupg-sockets.py: for each path on standard input (white space between
two), prints the socket folder gpg gives it and each of its parents, as a
GNUPGHOME, below /run/user/UID/gnupg (UID this user's): d. and the z-base-32
of the first 15 bytes of the SHA-1 of the folder's name.
.ci/signals/interrupt.py counts these as a row's own entries.
"""
import hashlib
import os
import sys

alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769"
for path in sys.stdin.read().split():
    path = os.path.normpath(path)
    while path.count("/") >= 2:
        n = int.from_bytes(hashlib.sha1(path.encode()).digest()[:15], "big")
        print("/run/user/%d/gnupg/d." % os.getuid() + "".join(alphabet[(n >> (115 - 5 * i)) & 31] for i in range(24)))
        path = os.path.dirname(path)

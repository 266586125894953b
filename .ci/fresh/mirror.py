"""mirror.py: the machine's own Debian mirror, for .ci/fresh/fresh.py, read from
its apt sources at run time (no mirror is written into the project): the
first source for the release the machine runs (VERSION_CODENAME of
/etc/os-release), of its deb822 files (/etc/apt/sources.list.d/*.sources, a
source a stanza, its URIs and Suites fields), then of its one-line files
(/etc/apt/sources.list, then /etc/apt/sources.list.d/*.list, a "deb" line
whose options in [...] are left out). mirror() returns it, None where there
is none; run as a program, it prints it (nothing where there is none).
"""
import glob
import os
import re
import sys

APT = "/etc/apt"
WORD = re.compile(r"[^ \t\n]+")


def codename(os_release="/etc/os-release"):
    """VERSION_CODENAME of os-release, quotes taken off; "" where unset."""
    with open(os_release, encoding="utf-8", errors="replace") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name == "VERSION_CODENAME":
                return value.strip().strip("\"'")
    return ""


def stanza_uri(words, release):
    """The URI of the deb822 stanza whose words are given, where its Suites
    hold release: the word after "URIs:", the words after "Suites:" up to
    the next field name."""
    uri, hit = None, False
    for i, word in enumerate(words):
        if word == "URIs:":
            uri = words[i + 1] if i + 1 < len(words) else ""
        if word == "Suites:":
            for suite in words[i + 1:]:
                if suite.endswith(":"):
                    break
                hit = hit or suite == release
    return uri if hit and uri else None


def deb822_uris(path, release):
    """The URIs of the stanzas (runs of lines between empty ones) of path
    that are for release."""
    with open(path, encoding="utf-8", errors="replace") as f:
        stanzas = [[]]
        for line in f.read().split("\n"):
            if line:
                stanzas[-1] += WORD.findall(line)
            else:
                stanzas.append([])
    return [uri for uri in (stanza_uri(words, release) for words in stanzas) if uri]


def one_line_uris(path, release):
    """The URIs of the "deb" lines of path that are for release."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().split("\n"):
            words = WORD.findall(line)
            if not words or words[0] != "deb":
                continue
            words = WORD.findall(re.sub(r"\[[^]]*\] *", "", line, count=1))
            if len(words) >= 3 and words[2] == release:
                found.append(words[1])
    return found


def mirror(apt=APT, os_release="/etc/os-release"):
    release = codename(os_release)
    for path in sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.sources"))):
        for uri in deb822_uris(path, release):
            return uri
    for path in [os.path.join(apt, "sources.list"),
                 *sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.list")))]:
        if os.path.isfile(path):
            for uri in one_line_uris(path, release):
                return uri
    return None


if __name__ == "__main__":
    found = mirror()
    if found:
        print(found)
    sys.exit(0)

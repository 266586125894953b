#!/usr/bin/python3
"""refuses-ssp.py: g++, but for -fstack-protector-strong, which it refuses
(exit 1, saying so on standard error). release-refusals.py, beside it,
makes it the compiler of the release preset in a scratch clone.
"""
import os
import sys

if "-fstack-protector-strong" in sys.argv[1:]:
    sys.exit("refuses-ssp: -fstack-protector-strong: refused")
os.execvp("g++", ["g++", *sys.argv[1:]])

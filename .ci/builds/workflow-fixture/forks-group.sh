#!/bin/sh
# A group that ignores TERM and keeps forking (forks.sh).
trap "" TERM
while :; do sleep 1 & sleep 0.01; done

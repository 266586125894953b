#!/bin/sh
# The inner group of inner.sh: it ignores TERM.
trap "" TERM
sleep 300

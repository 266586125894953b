#!/bin/sh
# The test that waits, found by its path, which is the run's own.
sleep 300

#!/usr/bin/env bash
# setup.sh: the first step in each fresh system, as root there, once
# mmdebstrap has made it (or it is unpacked from its suite's base, with the
# row's packages and files): this machine's DNS resolver, the host name (the
# row's, which sudo looks up), apt set to answer yes as a person at its
# prompt would, to install nothing the docs do not name and to try a
# failed download again; 123456 in /input, typed into the docs' commands.
# Then own-proc.sh: this system sees no other processes.
set -euo pipefail
cp /fresh/resolv.conf /etc/resolv.conf
echo "127.0.1.1 $(uname -n)" >>/etc/hosts
printf 'APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\nAcquire::Retries "3";\n' \
  >/etc/apt/apt.conf.d/90newcomer
printf '123456\n' >/input
echo "### $(uname -n): root here is $(awk '$1 == 0 { print $2 }' /proc/self/uid_map) outside"
/fresh/own-proc.sh

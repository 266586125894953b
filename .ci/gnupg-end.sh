#!/usr/bin/env bash
# gnupg-end.sh HOME...: ends what gpg started for each HOME, a GNUPGHOME that
# a script made for one run (never the user's own), before the script
# removes it: gpgconf --kill all; then, by process id, every gpg-agent,
# dirmngr, keyboxd or scdaemon still running with --homedir HOME (gpgconf
# finds none whose socket folder has moved since it started, as it does when
# /run/user/UID appears meanwhile), TERM then KILL 5 s later; then gpgconf
# --remove-socketdir, which removes its folder in /run/user/UID/gnupg.
# Never fails, for the traps that run it.
set -uo pipefail

# The daemons of gpg whose --homedir is $1.
daemons_of() {
  local cmdline args i
  for cmdline in /proc/[0-9]*/cmdline; do
    mapfile -d "" -t args 2>/dev/null <"$cmdline" || continue
    case ${args[0]:-} in
      gpg-agent | */gpg-agent | dirmngr | */dirmngr | keyboxd | */keyboxd | scdaemon | */scdaemon) ;;
      *) continue ;;
    esac
    for ((i = 1; i + 1 < ${#args[@]}; i++)); do
      if [[ ${args[i]} == --homedir && ${args[i + 1]} == "$1" ]]; then
        cmdline=${cmdline#/proc/}
        echo "${cmdline%/cmdline}"
      fi
    done
  done
}

for home in "$@"; do
  GNUPGHOME=$home gpgconf --kill all 2>/dev/null
  for ((i = 0; i < 20; i++)); do
    mapfile -t pids < <(daemons_of "$home")
    ((${#pids[@]})) || break
    if ((i == 0)); then kill -TERM "${pids[@]}" 2>/dev/null; elif ((i == 10)); then kill -KILL "${pids[@]}" 2>/dev/null; fi
    sleep 0.5
  done
  ((${#pids[@]} == 0)) || echo "gnupg-end.sh: still running for $home: ${pids[*]}" >&2
  GNUPGHOME=$home gpgconf --remove-socketdir 2>/dev/null
done
exit 0

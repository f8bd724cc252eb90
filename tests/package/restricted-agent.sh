#!/bin/bash
# Runs a program (quorvel-agent) with the restrictions of quorvel-agent.service
# applied by hand, for machines where no service manager runs:
#
#   restricted-agent.sh PROGRAM SECCOMP_EXEC SYSCALLS_FILE ARGS...
#
# test-restricted.sh writes a small script around it that stands in for the
# agent binary of the end-to-end tests (QUORVEL_AGENT_BINARY); the settings
# travel as arguments, since some tests start the agent with an environment
# of their own.
#
# - ProtectSystem=strict: in a mount namespace of its own, every mount except
#   /proc, /dev and /sys is read-only, except the directory that holds the
#   state directory (--state-dir or MONITOR_STATE_DIR), which stays writable
#   like the unit's StateDirectory.
# - CapabilityBoundingSet= and NoNewPrivileges: the agent starts with no
#   capability at all (empty bounding, inheritable and ambient sets), so even
#   as uid 0 it cannot bypass file permissions, bind privileged ports, open
#   raw sockets or set the clock.
# - SystemCallFilter, RestrictAddressFamilies, MemoryDenyWriteExecute and
#   RestrictNamespaces: seccomp-exec (seccomp_exec.c) with the system calls
#   the unit allows, as systemd-analyze lists them.
# - UMask=0077, LimitCORE=0 and LimitNOFILE=65536 (or the hard limit, where
#   it is lower and cannot be raised).
# - ProtectProc=invisible and ProcSubset=pid: a /proc of its own that shows
#   process directories only (no /proc/sys, /proc/net, ...).
#
# The process keeps its identifier (every step execs the next), so a signal
# sent to it reaches the agent. Leak checking is off: LeakSanitizer needs
# ptrace, which the filter forbids as the unit does.
set -euo pipefail
if [ "$#" -lt 3 ]; then
  echo "usage: $0 PROGRAM SECCOMP_EXEC SYSCALLS_FILE ARGS..." >&2
  exit 2
fi
program=$1
seccomp=$2
syscalls=$3
shift 3

state=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "--state-dir" ]; then state=$arg; fi
  case "$arg" in --state-dir=*) state=${arg#--state-dir=} ;; esac
  prev=$arg
done
[ -n "$state" ] || state="${MONITOR_STATE_DIR:-}"
# The nearest directory that exists: the agent creates the rest itself.
writable=""
if [ -n "$state" ]; then
  writable=$(/usr/bin/realpath -m "$state")
  while [ ! -d "$writable" ]; do writable=$(/usr/bin/dirname "$writable"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
exec /usr/bin/unshare --mount --propagation private /bin/bash -c '
  set -e
  writable=$1 program=$2 seccomp=$3 syscalls=$4
  shift 4
  if [ -n "$writable" ] && [ "$writable" != / ]; then
    /usr/bin/mount --bind "$writable" "$writable"
  fi
  /usr/bin/mount -t proc -o hidepid=invisible,subset=pid proc /proc
  /usr/bin/findmnt -rn -o TARGET | while read -r target; do
    target=$(printf "%b" "$target")
    case "$target" in
      /proc|/proc/*|/dev|/dev/*|/sys|/sys/*) continue ;;
    esac
    [ "$target" = "$writable" ] && continue
    /usr/bin/mount -o remount,bind,ro "$target" 2>/dev/null || true
  done
  # Raising the hard limit needs CAP_SYS_RESOURCE, which a sandbox may lack.
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  umask 0077
  ulimit -c 0
  exec /usr/bin/setpriv --inh-caps=-all --ambient-caps=-all --bounding-set=-all --no-new-privs -- \
    "$seccomp" "$syscalls" "$program" "$@"
' restricted-agent "$writable" "$program" "$seccomp" "$syscalls" "$@"

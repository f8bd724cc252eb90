#!/bin/bash
# Runs a command inside a private network namespace and mount namespace with
# its own /run, so that the test network it brings up (fixed namespace names,
# veth names and /run/quorvel-testnet) cannot collide with another copy on the
# same machine, and its loopback services get a loopback of their own.
# The private network has no uplink: install packages and npm modules first.
#
#   scripts/isolated.sh scripts/test.sh
#   scripts/isolated.sh bash -c 'testnet/testnet.sh up && ctest ...'
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
exec unshare --mount --net --propagation private bash -c '
  set -e
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/netns /run/lock
  ip link set lo up
  exec "$@"' isolated "$@"

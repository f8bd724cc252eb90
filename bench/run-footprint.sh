#!/bin/sh
# Footprint at rest: the real `quorvel-agent monitor --no-ipv6` against the
# fake central service with no servers to check, measured once it is idle:
# RSS, PSS, threads and a per-library / per-mapping RSS/PSS table from
# /proc/PID/smaps (see bench/footprint.py for what each figure means).
#   bench/run-footprint.sh [--json] [--settle S] [--min-polls N]
# Needs the test network up (the local clock check asks its chronyd) and
# fakeservice's modules (npm ci); run it inside scripts/isolated.sh. Builds an
# optimised, sanitizer-free agent in build/bench-batch, trusting the test PKI
# in build/test-pki (made if missing). QUORVEL_BENCH_AGENT=PATH measures that
# binary instead (for example a build of an earlier commit, for before/after).
# The agent inherits the environment, so MALLOC_ARENA_MAX=1 or GLIBC_TUNABLES
# in front of the command measure their effect.
set -eu
cd "$(dirname "$0")/.."
. bench/bench-agent.sh
agent=$BENCH_AGENTS
exec /usr/bin/python3 bench/footprint.py "$agent" "$PWD/build/test-pki" "$@"

#!/bin/bash
# Runs the fault matrix (tests/e2e/fault_matrix_test.cpp) in one process and
# prints its whole table: case | expected | observed. Needs a built agent and
# test binary, the test PKI and the test network; brings the network up and
# down itself when it is not up (run it inside scripts/isolated.sh when
# another network may exist):
#
#   scripts/isolated.sh tests/e2e/fault-matrix.sh [BUILD_DIR]    (default build/asan)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build/asan}"
export QUORVEL_TESTNET=1
export QUORVEL_TEST_PKI="${QUORVEL_TEST_PKI:-$ROOT/build/test-pki}"
export QUORVEL_SOURCE_DIR="$ROOT"
export QUORVEL_AGENT_BINARY="${QUORVEL_AGENT_BINARY:-$BUILD/quorvel-agent}"
"$ROOT/tests/pki/make-pki.sh" "$QUORVEL_TEST_PKI" >/dev/null
if ! "$ROOT/testnet/testnet.sh" status >/dev/null 2>&1; then
  trap '"$ROOT/testnet/testnet.sh" down >/dev/null 2>&1 || true' EXIT INT TERM
  "$ROOT/testnet/testnet.sh" up >/dev/null
fi
log="$(mktemp /tmp/quorvel-fault-matrix.XXXXXX)"
rc=0
"$BUILD/tests/e2e/quorvel_e2e_tests" --gtest_filter='FaultMatrix*' >"$log" 2>&1 || rc=$?
# The tables, then the verdict of each group.
awk '/^== fault matrix: /{on=1} on&&/^$/{on=0} on' "$log"
grep -E '^\[ +(OK|FAILED) +\] FaultMatrix' "$log" || true
if [ "$rc" -ne 0 ]; then echo "fault matrix FAILED; full output: $log"; else rm -f "$log"; fi
exit "$rc"

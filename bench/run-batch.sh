#!/bin/sh
# Batch processing of the real agent at scale: `quorvel-agent monitor` against
# the fake central service, one batch of 1, 1,000 and 5,000 servers of
# 198.18.0.0/15 (answered by the test network's chronyd), then an idle
# monitor. Prints one JSON line per run (see bench/batch_bench.py).
#   bench/run-batch.sh [samples] [batch sizes...]     default: 3  1 1000 5000
# Needs the test network up and fakeservice's modules (npm ci). Builds an
# optimised, sanitizer-free agent in build/bench-batch, trusting the test PKI
# in build/test-pki (made if missing). QUORVEL_BENCH_AGENT=PATH measures that
# binary instead (for example a build of an earlier commit, for before/after).
set -eu
cd "$(dirname "$0")/.."
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
[ -f build/test-pki/ca.pem ] || tests/pki/make-pki.sh build/test-pki >/dev/null
[ -n "${QUORVEL_BENCH_AGENT:-}" ] || cmake -S . -B build/bench-batch -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_CA_BUNDLE="$PWD/build/test-pki/ca.pem" >/dev/null
agent=${QUORVEL_BENCH_AGENT:-}
if [ -z "$agent" ]; then
  ninja -C build/bench-batch quorvel-agent >/dev/null
  agent="$PWD/build/bench-batch/quorvel-agent"
fi
# The agent raises its own soft descriptor limit to the hard one; 5,000
# sockets at once need a hard limit above that.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 bench/batch_bench.py "$agent" "$PWD/build/test-pki" "$@"

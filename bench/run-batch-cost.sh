#!/bin/sh
# The whole CPU cost of a small batch: `quorvel-agent monitor` against the
# fake central service over mutual TLS, spans and logs exported to the OTLP
# receiver of tests/otlp-peer; CPU per batch cycle over BATCHES cycles.
# Prints one JSON line per run (see bench/batch_cost.py).
#   bench/run-batch-cost.sh [servers] [batches] [interval ms] [runs]
#   default: 10 10 8000 1
# Needs the test network up and the node modules of fakeservice and
# tests/otlp-peer (npm ci). Builds an optimised, sanitizer-free agent in
# build/bench-batch (as bench/run-batch.sh); QUORVEL_BENCH_AGENT=PATH[:PATH...]
# measures those binaries instead, alternated run by run.
set -eu
cd "$(dirname "$0")/.."
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
[ -f build/test-pki/ca.pem ] || tests/pki/make-pki.sh build/test-pki >/dev/null
agents=${QUORVEL_BENCH_AGENT:-}
if [ -z "$agents" ]; then
  cmake -S . -B build/bench-batch -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_CA_BUNDLE="$PWD/build/test-pki/ca.pem" >/dev/null
  ninja -C build/bench-batch quorvel-agent >/dev/null
  agents="$PWD/build/bench-batch/quorvel-agent"
fi
servers=${1:-10}
batches=${2:-10}
interval=${3:-8000}
runs=${4:-1}
i=0
while [ "$i" -lt "$runs" ]; do
  for agent in $(echo "$agents" | tr ':' ' '); do
    /usr/bin/python3 bench/batch_cost.py "$agent" "$PWD/build/test-pki" "$servers" "$batches" "$interval"
  done
  i=$((i + 1))
done

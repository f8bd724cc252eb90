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
. bench/bench-agent.sh
agents=$BENCH_AGENTS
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

#!/bin/sh
# Context switches of the idle agent per thread: `quorvel-agent monitor` with
# its MQTT session up (a local mosquitto) and spans and logs exported to the
# OTLP receiver of tests/otlp-peer, empty batches from the fake service.
# Prints one JSON line per run (see bench/idle_wakeups.py).
#   bench/run-idle-wakeups.sh [seconds] [runs]
#   default: 60 1
# Needs the test network up (the agent's start-up checks reach its servers),
# mosquitto installed and the node modules of fakeservice and tests/otlp-peer
# (npm ci). Builds an optimised, sanitizer-free agent in build/bench-batch
# (as bench/run-batch.sh); QUORVEL_BENCH_AGENT=PATH[:PATH...] measures those
# binaries instead, alternated run by run.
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
seconds=${1:-60}
runs=${2:-1}
i=0
while [ "$i" -lt "$runs" ]; do
  for agent in $(echo "$agents" | tr ':' ' '); do
    /usr/bin/python3 bench/idle_wakeups.py "$agent" "$PWD/build/test-pki" "$seconds"
  done
  i=$((i + 1))
done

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
. bench/bench-agent.sh
agents=$BENCH_AGENTS
seconds=${1:-60}
runs=${2:-1}
i=0
while [ "$i" -lt "$runs" ]; do
  for agent in $(echo "$agents" | tr ':' ' '); do
    /usr/bin/python3 bench/idle_wakeups.py "$agent" "$PWD/build/test-pki" "$seconds"
  done
  i=$((i + 1))
done

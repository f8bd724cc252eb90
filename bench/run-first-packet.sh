#!/bin/sh
# How soon `quorvel-agent check ADDR` sends its first packet after exec,
# measured at the test network's server (see bench/first_packet.py).
#   bench/run-first-packet.sh [runs]      default: 20
# Needs the test network up. Builds the optimised, sanitizer-free agent of
# bench/run-batch.sh (build/bench-batch); QUORVEL_BENCH_AGENT=PATH measures
# that binary instead.
set -eu
cd "$(dirname "$0")/.."
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
agent=${QUORVEL_BENCH_AGENT:-}
if [ -z "$agent" ]; then
  [ -f build/test-pki/ca.pem ] || tests/pki/make-pki.sh build/test-pki >/dev/null
  cmake -S . -B build/bench-batch -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_CA_BUNDLE="$PWD/build/test-pki/ca.pem" >/dev/null
  ninja -C build/bench-batch quorvel-agent >/dev/null
  agent="$PWD/build/bench-batch/quorvel-agent"
fi
exec /usr/bin/python3 bench/first_packet.py "$agent" "${1:-20}"

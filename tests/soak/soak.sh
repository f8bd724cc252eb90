#!/bin/bash
# The soak run: the monitor against the fake service, mosquitto and the OTLP
# receiver with every lifetime shortened, so that an hour holds months of
# certificate renewals, MQTT token replacements and broker restarts,
# collector outages, configuration changes, state-file rewrites by setup
# and service faults. The fake service's ledger of tickets and certificates
# and the agent's resident memory, threads, descriptors and CPU (sampled
# every 10 s) end in one table; lost tickets, duplicates without a logged
# retry, growth, an agent that dies or a sanitizer report fail the run. See
# soak.js for the calendar.
#
#   tests/soak/soak.sh [SECONDS]      (default 3600: one hour;
#                                      needs mosquitto and tests/otlp-peer's npm ci)
#
# Environment: QUORVEL_AGENT_BINARY (default build/release/quorvel-agent when
# it exists, else build/asan/quorvel-agent). For the hour, use a Release
# build: an AddressSanitizer build's own bookkeeping grows by tens of MiB an
# hour, which hides the agent's memory (scripts/test.sh's two minutes use the
# ASan build, whose use-after-free and leak checks matter more there). Make
# one with: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
# -DQUORVEL_CA_BUNDLE=$PWD/build/test-pki/ca.pem && ninja -C build/release
# quorvel-agent. QUORVEL_TEST_PKI
# (default build/test-pki, made when missing), SOAK_INTERVAL (seconds between
# samples, default 10), SOAK_KEEP_LOG (a file that keeps the agent's log).
# Uses the test network when it is up, otherwise brings it up and down
# itself; run it inside scripts/isolated.sh when another network may exist:
#
#   scripts/isolated.sh tests/soak/soak.sh 300
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_TO_RUN="${1:-3600}"
DEFAULT_BINARY="$ROOT/build/asan/quorvel-agent"
[ -x "$ROOT/build/release/quorvel-agent" ] && DEFAULT_BINARY="$ROOT/build/release/quorvel-agent"
BINARY="${QUORVEL_AGENT_BINARY:-$DEFAULT_BINARY}"
PKI="${QUORVEL_TEST_PKI:-$ROOT/build/test-pki}"
[ -x "$BINARY" ] || { echo "soak: no agent binary at $BINARY" >&2; exit 2; }
[ -d "$ROOT/fakeservice/node_modules/@connectrpc" ] || { echo "soak: run npm ci in fakeservice first" >&2; exit 2; }
[ -d "$ROOT/tests/otlp-peer/node_modules" ] || { echo "soak: run npm ci in tests/otlp-peer first" >&2; exit 2; }
command -v mosquitto >/dev/null || { echo "soak: mosquitto is not installed" >&2; exit 2; }
"$ROOT/tests/pki/make-pki.sh" "$PKI" >/dev/null

if ! "$ROOT/testnet/testnet.sh" status >/dev/null 2>&1; then
  trap '"$ROOT/testnet/testnet.sh" down >/dev/null 2>&1 || true' EXIT INT TERM
  "$ROOT/testnet/testnet.sh" up >/dev/null
fi

args=(--binary "$BINARY" --pki "$PKI" --seconds "$SECONDS_TO_RUN" --interval "${SOAK_INTERVAL:-10}")
[ -n "${SOAK_KEEP_LOG:-}" ] && args+=(--keep-log "$SOAK_KEEP_LOG")
node "$ROOT/tests/soak/soak.js" "${args[@]}"

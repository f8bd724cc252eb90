#!/bin/bash
# Builds the agent with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test; the concurrency-heavy suites also run under ThreadSanitizer.
# Brings up the test network (namespaces, chronyd, fault responders) and the
# test PKI first, and tears the network down on every exit path.
#
# Run as root on Debian 12: scripts/test.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

"$ROOT/scripts/install-deps.sh"

if [ -f fakeservice/package-lock.json ]; then
  (cd fakeservice && npm ci --no-audit --no-fund --loglevel=error)
fi

PKI="$ROOT/build/test-pki"
"$ROOT/tests/pki/make-pki.sh" "$PKI" >/dev/null

# A network that is already up (a developer's, or the demo's) is used as it
# is and left up; otherwise it is created here and removed on every exit.
if "$ROOT/testnet/testnet.sh" status >/dev/null 2>&1; then
  echo "test network already up: using it"
else
  cleanup() { "$ROOT/testnet/testnet.sh" down >/dev/null 2>&1 || true; }
  trap cleanup EXIT INT TERM
  "$ROOT/testnet/testnet.sh" up >/dev/null
fi

export QUORVEL_TESTNET=1
export QUORVEL_TEST_PKI="$PKI"
export QUORVEL_SOURCE_DIR="$ROOT"

# The test build embeds the test PKI's root as the monitor API's CA bundle.
cmake -S . -B build/asan -G Ninja -DQUORVEL_SANITIZE=address \
  -DQUORVEL_CA_BUNDLE="$PKI/ca.pem" >/dev/null
ninja -C build/asan -j "$JOBS"
export QUORVEL_AGENT_BINARY="$ROOT/build/asan/quorvel-agent"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 300

# ThreadSanitizer for the suites whose code is mostly about concurrency.
TSAN_SUITES="quorvel_core_tests quorvel_common_tests quorvel_checkconfig_tests quorvel_metrics_tests
  quorvel_ntp_tests quorvel_localok_tests quorvel_api_tests quorvel_state_tests quorvel_run_tests quorvel_netpath_tests
  quorvel_registration_tests"
cmake -S . -B build/tsan -G Ninja -DQUORVEL_SANITIZE=thread \
  -DQUORVEL_CA_BUNDLE="$PKI/ca.pem" >/dev/null
known="$(ninja -C build/tsan -t targets all 2>/dev/null || true)"
targets=()
for t in $TSAN_SUITES; do
  if grep -q "^$t:" <<<"$known"; then targets+=("$t"); fi
done
ninja -C build/tsan -j "$JOBS" "${targets[@]}"
for t in "${targets[@]}"; do
  bin="$(find build/tsan/tests -name "$t" -type f -perm -u+x | head -n1)"
  echo "== ThreadSanitizer: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$bin" --gtest_brief=1
done

if [ -d fakeservice/test ]; then
  node --test fakeservice/test/
fi
echo "all tests passed"

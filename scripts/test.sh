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
# Elapsed time of each phase, so a slow run shows where its time went.
phase() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

"$ROOT/scripts/install-deps.sh"

# The layout of the C++ sources (.clang-format; under a second).
phase "format check"
"$ROOT/scripts/check-format.sh"

# Node modules from the committed lock files; skipped when node_modules
# already holds exactly that lock file's install.
npm_install() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-from-lock" 2>/dev/null; then
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-from-lock"
}
npm_install fakeservice

# --- telemetry: the OTLP receiver peer (tests/otlp-peer) ---------------------
npm_install tests/otlp-peer
TELEMETRY_TSAN_SUITES="quorvel_telemetry_tests"
# --- end telemetry --------------------------------------------------------------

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

# The test builds embed the test PKI's root as the monitor API's CA bundle.
# They compile with -O1 and line tables only: half the compile time of -O2 -g
# (the build dominates the run on a two-core machine), still fast enough at
# run time and with file:line in every sanitizer report.
SANITIZER_BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  -DQUORVEL_CA_BUNDLE="$PKI/ca.pem")
cmake -S . -B build/asan -G Ninja -DQUORVEL_SANITIZE=address "${SANITIZER_BUILD_FLAGS[@]}" >/dev/null
phase "ASan build"
ninja -C build/asan -j "$JOBS"
phase "ASan tests"
export QUORVEL_AGENT_BINARY="$ROOT/build/asan/quorvel-agent"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 300

# ---- Soak (short) -------------------------------------------------------------
# The monitor against the fake service, mosquitto and the OTLP receiver with
# lifetimes shortened (certificates, tokens, outages, configuration changes,
# service faults): no ticket lost, no duplicate without a logged retry, memory,
# threads and descriptors flat. SOAK_SECONDS (120 by default; 0 skips the
# block); tests/soak/soak.sh runs an hour.
SOAK_SECONDS="${SOAK_SECONDS:-120}"
if [ "$SOAK_SECONDS" -gt 0 ]; then
  phase "soak: ${SOAK_SECONDS}s"
  "$ROOT/tests/soak/soak.sh" "$SOAK_SECONDS"
fi
# ------------------------------------------------------------------------------

# ---- Debian package -------------------------------------------------------
# The test package is made from the ASan build's binary: the test checks it
# (files, version, lintian, dependencies, maintainer scripts, the unit) and
# installs it only into a throw-away root. The package as shipped comes from
# a Release build of the agent alone (about 1.5 min on two cores): it is
# linted as well, its hardening checked, and built a second time elsewhere,
# which must give the same bytes (one more such build).
# Then the agent registers, measures and traceroutes under the unit's
# restrictions, applied by hand (no service manager runs here).
phase "Release build and package checks"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/release -j "$JOBS" quorvel-agent
JOBS="$JOBS" "$ROOT/tests/package/test-package.sh" build/asan build/release
"$ROOT/tests/package/test-restricted.sh" build/asan

# ThreadSanitizer for the suites whose code is mostly about concurrency.
TSAN_SUITES="quorvel_core_tests quorvel_common_tests quorvel_checkconfig_tests quorvel_metrics_tests
  quorvel_ntp_tests quorvel_localok_tests quorvel_api_tests quorvel_state_tests quorvel_run_tests quorvel_netpath_tests
  quorvel_registration_tests quorvel_mqtt_tests quorvel_ondemand_tests quorvel_apiok_tests quorvel_cmd_tests
  $TELEMETRY_TSAN_SUITES"
cmake -S . -B build/tsan -G Ninja -DQUORVEL_SANITIZE=thread "${SANITIZER_BUILD_FLAGS[@]}" >/dev/null
known="$(ninja -C build/tsan -t targets all 2>/dev/null || true)"
targets=()
for t in $TSAN_SUITES; do
  if grep -q "^$t:" <<<"$known"; then targets+=("$t"); fi
done
phase "TSan build"
ninja -C build/tsan -j "$JOBS" "${targets[@]}"
phase "TSan tests"
for t in "${targets[@]}"; do
  bin="$(find build/tsan/tests -name "$t" -type f -perm -u+x | head -n1)"
  echo "== ThreadSanitizer: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$bin" --gtest_brief=1
done

# ---- e2e under ThreadSanitizer ----------------------------------------------------
# The agent as a process (TSan build) against the fake service, mosquitto, the
# OTLP receiver and the test network: the e2e suite with the TSan agent
# binary. A TSan report makes the agent exit 66, which fails its test.
# E2E_TSAN_REGEX narrows it (a ctest -R regex over SUITE.TEST; "-" skips it).
# Left out: the reference servers given by name. The agent looks names up
# with glibc's getaddrinfo_a, whose helper threads ThreadSanitizer does not
# know: any TSan program crashes (SIGSEGV) in its first asynchronous lookup.
# About 4 minutes on two cores, plus the build of the agent and the e2e tests.
E2E_SUITES='ApiOkE2E|CliTest|FaultMatrix|FaultMatrixNetwork|MonitorE2E|SetupE2E|TelemetryE2E'
E2E_TSAN_REGEX="${E2E_TSAN_REGEX:-^($E2E_SUITES)\\.}"
E2E_TSAN_EXCLUDE="${E2E_TSAN_EXCLUDE:-^FaultMatrixNetwork\\.DnsFailuresForTheReferenceServers\$}"
if [ "$E2E_TSAN_REGEX" != "-" ]; then
  phase "TSan e2e build"
  ninja -C build/tsan -j "$JOBS" quorvel-agent quorvel_e2e_tests
  phase "TSan e2e tests"
  QUORVEL_AGENT_BINARY="$ROOT/build/tsan/quorvel-agent" \
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --timeout 300 -R "$E2E_TSAN_REGEX" \
    -E "$E2E_TSAN_EXCLUDE"
fi
# ------------------------------------------------------------------------------

if [ -d fakeservice/test ]; then
  node --test fakeservice/test/
fi

# ---- Bounded fuzzing ---------------------------------------------------------
# The ASan build above already replayed every seed corpus (fuzz_replay.*).
# Here each libFuzzer target also runs for a short while from its corpus:
# a clang build of only the fuzz targets (about 4 minutes on 2 cores) and
# FUZZ_SECONDS per target (20 by default; 0 skips the block). See
# scripts/fuzz.sh for longer runs.
FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
if [ "$FUZZ_SECONDS" -gt 0 ]; then
  phase "bounded fuzzing: ${FUZZ_SECONDS}s per target"
  JOBS="$JOBS" "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
fi
# ------------------------------------------------------------------------------

phase "all tests passed"

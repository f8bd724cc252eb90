# Sourced by the benches that run the agent against the test network, from
# the source tree's root: refuses to go on without the test network, makes
# the test PKI when missing, and sets BENCH_AGENTS to the binaries to
# measure: QUORVEL_BENCH_AGENT (PATH[:PATH...]), else an optimised,
# sanitizer-free agent built in build/bench-batch.
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
[ -f build/test-pki/ca.pem ] || tests/pki/make-pki.sh build/test-pki >/dev/null
BENCH_AGENTS=${QUORVEL_BENCH_AGENT:-}
if [ -z "$BENCH_AGENTS" ]; then
  cmake -S . -B build/bench-batch -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_CA_BUNDLE="$PWD/build/test-pki/ca.pem" >/dev/null
  ninja -C build/bench-batch quorvel-agent >/dev/null
  BENCH_AGENTS="$PWD/build/bench-batch/quorvel-agent"
fi

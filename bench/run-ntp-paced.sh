#!/bin/sh
# Accuracy at the monitor's pacing: our engine, chronyd -Q and ntpdig each
# take samples 2 s apart from the test network's chronyd (testnet/testnet.sh
# must be up); see bench/ntp_accuracy.cpp (--paced) and docs/performance.md.
#   bench/run-ntp-paced.sh [samples] [runs] [server]   (defaults 30, 3, 198.51.100.10)
# QUORVEL_BENCH_ACCURACY=PATH[:PATH...] alternates several ntp_accuracy
# binaries run by run (else one is built in build/bench-accuracy).
# QUORVEL_BENCH_CLIENT_CPU / QUORVEL_BENCH_SERVER_CPU (defaults 4 and 6; empty
# leaves them unpinned) pin the bench (with the chronyd -Q and ntpdig it
# starts) and the server's chronyd to one core each. QUORVEL_BENCH_PACED_TOGETHER=1
# runs our check and chronyd -Q in the same seconds (ntp_accuracy
# --paced-together). Never sets the clock.
set -eu
cd "$(dirname "$0")/.."
samples=${1:-30}
runs=${2:-3}
server=${3:-198.51.100.10}
client_cpu=${QUORVEL_BENCH_CLIENT_CPU-4}
server_cpu=${QUORVEL_BENCH_SERVER_CPU-6}
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
for tool in chronyd ntpdig; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
binaries=${QUORVEL_BENCH_ACCURACY:-}
if [ -z "$binaries" ]; then
  cmake -S . -B build/bench-accuracy -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
    -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF >/dev/null
  ninja -C build/bench-accuracy ntp_accuracy >/dev/null
  binaries=$PWD/build/bench-accuracy/bench/ntp_accuracy
fi
if [ -n "$server_cpu" ]; then
  pid=$(tr -dc 0-9 </run/quorvel-testnet/chrony/chronyd.pid)
  taskset -a -p -c "$server_cpu" "$pid" >/dev/null
fi
pin=""
[ -n "$client_cpu" ] && pin="taskset -c $client_cpu"
echo "pinned: client ${client_cpu:-no}, server chronyd ${server_cpu:-no}; load $(cut -d' ' -f1-3 /proc/loadavg)"
run=1
while [ "$run" -le "$runs" ]; do
  old_ifs=$IFS
  IFS=:
  for bin in $binaries; do
    IFS=$old_ifs
    echo
    echo "run $run, $bin, $(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "${QUORVEL_BENCH_PACED_TOGETHER:-0}" = 1 ]; then
      $pin "$bin" --paced-together "$samples" "$server"
    else
      $pin "$bin" --paced "$samples" "$server" "$run"
    fi
  done
  IFS=$old_ifs
  run=$((run + 1))
done

#!/bin/sh
# CheckHost at scale against the test network (testnet/testnet.sh must be up):
# one check alone, then 1,000 and 5,000 at once, one thread each, each in its
# own process so that every peak RSS is its own. Builds an optimised,
# sanitizer-free tree in build/bench.
#   bench/run-ntp-scale.sh [samples] [stack-kib...]
# samples defaults to 1; each stack size (KiB, 0 = std::thread's default) is
# run in turn; default "0 256".
set -eu
cd "$(dirname "$0")/.."
samples=${1:-1}
shift 2>/dev/null || true
stacks=${*:-"0 256"}
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= -DQUORVEL_BUILD_BENCH=ON \
  -DQUORVEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench ntp_scale >/dev/null
ulimit -n 65536 2>/dev/null || true
# Datagrams the server namespace dropped because chronyd's receive buffer was
# full: a lost query costs a 3-second time-out and shows in wall_s.
server_drops() {
  ip netns exec qvt-srv awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp 2>/dev/null || echo 0
}
for stack in $stacks; do
  for count in 1 1000 5000; do
    before=$(server_drops)
    line=$(build/bench/bench/ntp_scale --count "$count" --samples "$samples" --stack-kib "$stack")
    echo "$line server_rcvbuf_drops=$(( $(server_drops) - before ))"
    sleep 1  # let chronyd's socket drain between runs
  done
done

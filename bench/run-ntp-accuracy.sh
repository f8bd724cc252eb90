#!/bin/sh
# Accuracy of our NTP client beside chronyd -Q and ntpdig, all measuring the
# test network's chronyd (testnet/testnet.sh must be up), and the figures
# written into the "NTP accuracy" section of docs/performance.md.
#   bench/run-ntp-accuracy.sh [rounds] [server]     (defaults 200, 198.51.100.10)
# Builds an optimised, sanitizer-free tree in build/bench-accuracy. Never sets
# the system clock: chronyd runs with -Q (measure and print only).
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-200}
server=${2:-198.51.100.10}
if ! testnet/testnet.sh status >/dev/null 2>&1; then
  echo "test network is not up (testnet/testnet.sh status)" >&2
  exit 1
fi
for tool in chronyd ntpdig; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B build/bench-accuracy -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE= \
  -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench-accuracy ntp_accuracy >/dev/null

table=$(mktemp)
trap 'rm -f "$table" "$table.md"' EXIT
load=$(cut -d' ' -f1-3 /proc/loadavg)
build/bench-accuracy/bench/ntp_accuracy "$rounds" "$server" >"$table"
cat "$table"

# Replace the generated part of the section (between the markers), or append
# the whole section when the file does not have it yet.
doc=docs/performance.md
begin='<!-- ntp-accuracy:begin -->'
end='<!-- ntp-accuracy:end -->'
[ -f "$doc" ] || printf '# Performance\n\nFigures measured on the development machines, with the commands that produced them.\n' >"$doc"
{
  echo "$begin"
  echo "Last run: $(date -u +%Y-%m-%d), \`bench/run-ntp-accuracy.sh $rounds $server\`, $(nproc --all)-core machine" \
    "($(nproc) of them allowed to the bench), load average $load at the start."
  echo
  cat "$table"
  echo "$end"
} >"$table.md"
if grep -qF "$begin" "$doc"; then
  /usr/bin/python3 - "$doc" "$table.md" "$begin" "$end" <<'PY'
import sys
doc, part, begin, end = sys.argv[1:]
text = open(doc, encoding="utf-8").read()
new = open(part, encoding="utf-8").read().rstrip("\n")
i, j = text.index(begin), text.index(end) + len(end)
open(doc, "w", encoding="utf-8").write(text[:i] + new + text[j:])
PY
else
  {
    echo
    echo "## NTP accuracy (bench/ntp_accuracy)"
    echo
    cat "$table.md"
  } >>"$doc"
fi
echo "updated $doc"

#!/bin/bash
# Runs the end-to-end tests that register (setup), measure and traceroute
# (monitor --once) and write the state, with the agent under the restrictions
# of quorvel-agent.service applied by hand (restricted-agent.sh): no
# capabilities, a read-only system except the state directory, the unit's
# system-call filter and address families, no writable-and-executable memory.
#
#   tests/package/test-restricted.sh BUILD_DIR
#
# Needs the test network and the variables scripts/test.sh sets
# (QUORVEL_TESTNET, QUORVEL_TEST_PKI, QUORVEL_SOURCE_DIR). The allowed system
# calls come from the unit's own SystemCallFilter lines, expanded by
# systemd-analyze.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
UNIT="$ROOT/packaging/quorvel-agent.service"

if [ "${QUORVEL_TESTNET:-}" != 1 ]; then
  echo "SKIP: the restricted run needs the test network (QUORVEL_TESTNET=1)"
  exit 0
fi
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd): the unit's system-call filter is unknown"
  exit 0
fi
if [ ! -f /usr/include/seccomp.h ]; then
  echo "SKIP: libseccomp-dev is not installed: no seccomp filter can be built"
  exit 0
fi
e2e="$(find "$BUILD/tests" -name quorvel_e2e_tests -type f -perm -u+x | head -n1)"
[ -n "$e2e" ] || { echo "test-restricted: no quorvel_e2e_tests in $BUILD" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -o "$work/seccomp-exec" "$ROOT/tests/package/seccomp_exec.c" -lseccomp

# Every system call of a set, with the sets it names expanded.
expand() {
  local name
  systemd-analyze syscall-filter --no-pager "$1" | awk 'NR > 1 && NF && $1 !~ /^#/ {print $1}' |
    while read -r name; do
      if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
    done
}
: > "$work/allow"
: > "$work/deny"
while IFS= read -r line; do
  value="${line#SystemCallFilter=}"
  list="$work/allow"
  if [[ $value == ~* ]]; then
    list="$work/deny"
    value="${value#\~}"
  fi
  for item in $value; do
    if [[ $item == @* ]]; then expand "$item"; else echo "$item"; fi
  done >> "$list"
done < <(grep '^SystemCallFilter=' "$UNIT")
comm -23 <(sort -u "$work/allow") <(sort -u "$work/deny") > "$work/syscalls"
echo "restricted run: $(wc -l < "$work/syscalls") system calls allowed"

wrapper="$ROOT/tests/package/restricted-agent.sh"
cat > "$work/agent" <<EOF
#!/bin/sh
exec "$wrapper" "$BUILD/quorvel-agent" "$work/seccomp-exec" "$work/syscalls" "\$@"
EOF
chmod 0755 "$work/agent"

# The wrapper must run a program and refuse what the unit refuses, or the
# run below proves nothing.
[ "$("$wrapper" /bin/sh "$work/seccomp-exec" "$work/syscalls" -c 'echo ran')" = ran ] ||
  { echo "FAIL: the restricted wrapper runs nothing" >&2; exit 1; }
probe="$("$wrapper" /bin/sh "$work/seccomp-exec" "$work/syscalls" -c ': > /etc/quorvel-restricted-probe' 2>&1 || true)"
if ! grep -q 'Read-only file system' <<<"$probe"; then
  rm -f /etc/quorvel-restricted-probe
  echo "FAIL: the restricted run can write to /etc: $probe" >&2
  exit 1
fi

# traceroute, as the agent runs it, under the same restrictions (the agent's
# children inherit them): its UDP probes need no capability. The path
# through the test network's two routers must show up whole.
for target in 198.51.100.200 2001:db8:3::200; do
  trace="$("$wrapper" "$(command -v traceroute)" "$work/seccomp-exec" "$work/syscalls" -q 2 -w 3 -n "$target" 2>&1)" ||
    { echo "FAIL: traceroute to $target under the restrictions: $trace" >&2; exit 1; }
  hops="$(awk 'NR > 1 && $2 != "*" {print $1 ":" $2}' <<<"$trace" | tr '\n' ' ')"
  case "$target" in
    *:*) want="1:2001:db8:2:1::1 2:2001:db8:2:2::2 3:2001:db8:3::200 " ;;
    *) want="1:198.51.100.65 2:198.51.100.74 3:198.51.100.200 " ;;
  esac
  [ "$hops" = "$want" ] || { echo "FAIL: traceroute to $target under the restrictions: $trace" >&2; exit 1; }
  echo "ok: traceroute to $target under the restrictions: $hops"
done

export QUORVEL_AGENT_BINARY="$work/agent"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$e2e" --gtest_brief=1 --gtest_filter='SetupE2E.RegistersOverIPv4AndIPv6ThenShowsTheURLAndStoresTheKey:MonitorE2E.OnceMeasuresABatchAndSubmitsIt:MonitorE2E.TerminationWithABatchInFlight:CliTest.CheckMeasuresServersAndSkipsBadArguments'
echo "restricted run passed"

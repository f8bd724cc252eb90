#!/bin/bash
# The quorvel test network: network namespaces with a real chronyd, an NTP
# fault responder, a DNS responder and a three-hop traceroute path, all inside
# 198.51.100.0/24, 198.18.0.0/15 and 2001:db8::/32 behind "unreachable" guard
# routes, so that no test packet can leave through the machine's uplink.
#
#   testnet.sh up      (re)build it; prints QUORVEL_TESTNET=1 on success
#   testnet.sh down    remove everything it created; always succeeds
#   testnet.sh status  exit 0 when it is up
#
# Must run as root. The address plan is in testnet/README.md. Optional JSON
# overrides: QUORVEL_TESTNET_RESPONDER_CONFIG (NTP fault modes/addresses) and
# QUORVEL_TESTNET_DNS_CONFIG (ASN/PTR records). Set QUORVEL_TESTNET_SELFCHECK=0
# to skip the self-check at the end of "up".
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
STATE=/run/quorvel-testnet
CHRONY_DIR=$STATE/chrony
NAMESPACES="qvt-srv qvt-r1 qvt-r2 qvt-far"
ROOT_LINKS="qvt-h0 qvt-h1"
GUARDS_V4="198.51.100.0/24 198.18.0.0/15"
GUARDS_V6="2001:db8::/32"
GUARD_METRIC=4000
# chronyd puts "local stratum N" on the wire as stratum N (checked by selfcheck).
CHRONY_LOCAL_STRATUM=2

log() { echo "testnet: $*" >&2; }
die() { log "$*"; exit 1; }
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
ns_exists() { [ -e "/run/netns/$1" ]; }
link_exists() { ip link show dev "$1" >/dev/null 2>&1; }

# --- guard routes ------------------------------------------------------------

guards_add() {
  local p
  for p in $GUARDS_V4; do ip route replace unreachable "$p" metric $GUARD_METRIC; done
  for p in $GUARDS_V6; do ip -6 route replace unreachable "$p" metric $GUARD_METRIC; done
}

guards_del() {
  local p _
  for p in $GUARDS_V4; do
    for _ in 1 2 3; do ip route del unreachable "$p" metric $GUARD_METRIC 2>/dev/null || break; done
  done
  for p in $GUARDS_V6; do
    for _ in 1 2 3; do ip -6 route del unreachable "$p" metric $GUARD_METRIC 2>/dev/null || break; done
  done
}

# --- processes ---------------------------------------------------------------

# True while PID runs and is not a zombie (a re-parented daemon may linger as Z).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Signals the daemon of a pidfile only if its command line names our state dir,
# so a recycled pid is never hit.
kill_pidfile() {
  local pidfile=$1 pid
  [ -f "$pidfile" ] || return 0
  pid=$(tr -dc 0-9 <"$pidfile")
  [ -n "$pid" ] || return 0
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$STATE"; then
    kill -TERM "$pid" 2>/dev/null || true
    echo "$pid"
  fi
}

wait_gone() {
  local pid _
  for pid in "$@"; do
    for _ in $(seq 1 30); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}

# --- teardown ----------------------------------------------------------------

teardown() {
  local pids="" f ns pid
  for f in "$STATE"/*.pid "$CHRONY_DIR"/*.pid; do
    [ -e "$f" ] || continue
    pids="$pids $(kill_pidfile "$f")"
  done
  # Anything else still running inside our namespaces would keep them alive.
  for ns in $NAMESPACES; do
    ns_exists "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -TERM "$pid" 2>/dev/null || true
      pids="$pids $pid"
    done
  done
  # shellcheck disable=SC2086
  wait_gone $pids
  for f in $ROOT_LINKS; do
    if link_exists "$f"; then ip link del dev "$f" 2>/dev/null || true; fi
  done
  for ns in $NAMESPACES; do
    if ns_exists "$ns"; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  rm -rf "$STATE"
  guards_del
}

is_stale() {
  local ns f
  [ -e "$STATE" ] && return 0
  for ns in $NAMESPACES; do ns_exists "$ns" && return 0; done
  for f in $ROOT_LINKS; do link_exists "$f" && return 0; done
  ip route show metric $GUARD_METRIC 2>/dev/null | grep -q unreachable && return 0
  return 1
}

# --- building blocks -----------------------------------------------------------

new_ns() {
  local ns=$1
  ip netns add "$ns"
  nsx "$ns" ip link set lo up
  nsx "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
    net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
}

# veth between the root namespace (ROOTDEV) and NS (NSDEV).
root_link() {
  local rootdev=$1 ns=$2 nsdev=$3
  ip link add "$rootdev" type veth peer name "$nsdev"
  ip link set "$nsdev" netns "$ns"
  sysctl -qw "net.ipv6.conf.$rootdev.accept_dad=0"
  nsx "$ns" sysctl -qw "net.ipv6.conf.$nsdev.accept_dad=0"
}

# veth between two namespaces.
ns_link() {
  local ns1=$1 dev1=$2 ns2=$3 dev2=$4
  ip link add "$dev1" netns "$ns1" type veth peer name "$dev2" netns "$ns2"
  nsx "$ns1" sysctl -qw "net.ipv6.conf.$dev1.accept_dad=0"
  nsx "$ns2" sysctl -qw "net.ipv6.conf.$dev2.accept_dad=0"
}

addr() { # [ns] dev address...
  local ns=$1 dev=$2 a; shift 2
  for a in "$@"; do
    if [ "$ns" = - ]; then ip addr add "$a" dev "$dev" nodad 2>/dev/null || ip addr add "$a" dev "$dev"
    else nsx "$ns" ip addr add "$a" dev "$dev" nodad 2>/dev/null || nsx "$ns" ip addr add "$a" dev "$dev"
    fi
  done
}

wait_ping() {
  local a _
  for a in "$@"; do
    for _ in $(seq 1 25); do
      if ping -c1 -W0.2 -q "$a" >/dev/null 2>&1; then continue 2; fi
    done
    die "no ping answer from $a"
  done
}

# Waits for a daemon's pidfile; LOG is shown if it never comes. CHILD, when
# given, is the started process: its early death ends the wait at once.
wait_pidfile() {
  local f=$1 logfile=$2 child=${3:-} _
  for _ in $(seq 1 50); do
    [ -s "$f" ] && alive "$(tr -dc 0-9 <"$f")" && return 0
    if [ -n "$child" ] && ! alive "$child"; then break; fi
    sleep 0.1
  done
  [ -f "$logfile" ] && tail -n 20 "$logfile" >&2
  die "daemon for $f did not start"
}

# Starts a python daemon in qvt-srv in its own session so it outlives us.
start_py() {
  local name=$1; shift
  # shellcheck disable=SC2094  # the daemon appends its own lines to the same log
  nsx qvt-srv setsid "$PY" "$@" --log "$STATE/$name.log" --pidfile "$STATE/$name.pid" \
    </dev/null >>"$STATE/$name.log" 2>&1 9<&- &
  wait_pidfile "$STATE/$name.pid" "$STATE/$name.log" $!
}

# --- up ---------------------------------------------------------------------

build() {
  mkdir -p "$STATE" "$CHRONY_DIR"
  chmod 0755 "$STATE"
  chown _chrony:_chrony "$CHRONY_DIR"
  chmod 0770 "$CHRONY_DIR"

  local responder_config=() dns_config=()
  if [ -n "${QUORVEL_TESTNET_RESPONDER_CONFIG:-}" ]; then
    cp "$QUORVEL_TESTNET_RESPONDER_CONFIG" "$STATE/responder.json"
    responder_config=(--config "$STATE/responder.json")
  fi
  if [ -n "${QUORVEL_TESTNET_DNS_CONFIG:-}" ]; then
    cp "$QUORVEL_TESTNET_DNS_CONFIG" "$STATE/dns.json"
    dns_config=(--config "$STATE/dns.json")
  fi
  local fault_addrs
  fault_addrs=$("$PY" "$HERE/ntp_responder.py" --list-addresses "${responder_config[@]}") ||
    die "bad responder configuration"

  local ns
  for ns in $NAMESPACES; do new_ns "$ns"; done
  nsx qvt-r1 sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  nsx qvt-r2 sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  # Server namespace: chronyd, fault responder, DNS responder.
  root_link qvt-h0 qvt-srv qvt-n0
  root_link qvt-h1 qvt-r1 qvt-r1a
  ns_link qvt-r1 qvt-r1b qvt-r2 qvt-r2a
  ns_link qvt-r2 qvt-r2b qvt-far qvt-fa
  # Links go up first: a new veth carrier is only switched on by the kernel's
  # link watcher up to a second later, and the rest of the set-up overlaps that.
  ip link set qvt-h0 up
  nsx qvt-srv ip link set qvt-n0 up
  ip link set qvt-h1 up
  nsx qvt-r1 ip link set qvt-r1a up
  nsx qvt-r1 ip link set qvt-r1b up
  nsx qvt-r2 ip link set qvt-r2a up
  nsx qvt-r2 ip link set qvt-r2b up
  nsx qvt-far ip link set qvt-fa up

  addr - qvt-h0 198.51.100.1/24 2001:db8:1::1/64
  addr qvt-srv qvt-n0 198.51.100.2/24 2001:db8:1::2/64 \
    198.51.100.10/32 198.51.100.11/32 198.51.100.12/32 198.51.100.13/32 \
    2001:db8:1::10/128 2001:db8:1::11/128 2001:db8:1::12/128 2001:db8:1::13/128 \
    198.51.100.53/32
  local a
  for a in $fault_addrs; do
    case $a in *:*) addr qvt-srv qvt-n0 "$a/128" ;; *) addr qvt-srv qvt-n0 "$a/32" ;; esac
  done
  nsx qvt-srv ip route add default via 198.51.100.1
  nsx qvt-srv ip -6 route add default via 2001:db8:1::1
  nsx qvt-srv ip route add local 198.18.0.0/15 dev lo
  ip route add 198.18.0.0/15 via 198.51.100.2 dev qvt-h0

  # Traceroute path: root -> qvt-r1 -> qvt-r2 -> qvt-far.
  addr - qvt-h1 198.51.100.66/29 2001:db8:2:1::2/64
  addr qvt-r1 qvt-r1a 198.51.100.65/29 2001:db8:2:1::1/64
  addr qvt-r1 qvt-r1b 198.51.100.73/29 2001:db8:2:2::1/64
  addr qvt-r2 qvt-r2a 198.51.100.74/29 2001:db8:2:2::2/64
  addr qvt-r2 qvt-r2b 198.51.100.81/29 2001:db8:2:3::1/64
  addr qvt-far qvt-fa 198.51.100.82/29 2001:db8:2:3::2/64
  addr qvt-far lo 198.51.100.200/32 2001:db8:3::200/128
  local p
  for p in 198.51.100.72/29 198.51.100.80/29 198.51.100.200/32; do
    ip route add "$p" via 198.51.100.65 dev qvt-h1
  done
  for p in 2001:db8:2::/48 2001:db8:3::/64; do
    ip -6 route add "$p" via 2001:db8:2:1::1 dev qvt-h1
  done
  nsx qvt-r1 ip route add default via 198.51.100.66
  nsx qvt-r1 ip route add 198.51.100.80/29 via 198.51.100.74
  nsx qvt-r1 ip route add 198.51.100.200/32 via 198.51.100.74
  nsx qvt-r1 ip -6 route add default via 2001:db8:2:1::2
  nsx qvt-r1 ip -6 route add 2001:db8:2:3::/64 via 2001:db8:2:2::2
  nsx qvt-r1 ip -6 route add 2001:db8:3::/64 via 2001:db8:2:2::2
  nsx qvt-r2 ip route add default via 198.51.100.73
  nsx qvt-r2 ip route add 198.51.100.200/32 via 198.51.100.82
  nsx qvt-r2 ip -6 route add default via 2001:db8:2:2::1
  nsx qvt-r2 ip -6 route add 2001:db8:3::/64 via 2001:db8:2:3::2
  nsx qvt-far ip route add default via 198.51.100.81
  nsx qvt-far ip -6 route add default via 2001:db8:2:3::1

  # chronyd: a local-reference stratum 2 server, never touching the clock (-x).
  # A batch of thousands of servers reaches this one server within a second:
  # `noclientlog` (no per-client records) makes it answer bursts about three
  # times faster, and rcvbuf_shim.c gives its sockets a 32 MiB receive buffer,
  # so that such a burst is not partly dropped.
  cat >"$STATE/chrony.conf" <<EOF
pidfile $CHRONY_DIR/chronyd.pid
bindcmdaddress $CHRONY_DIR/chronyd.sock
cmdport 0
allow all
noclientlog
local stratum $CHRONY_LOCAL_STRATUM
EOF
  local preload=()
  if cc -shared -fPIC -O2 -o "$STATE/rcvbuf_shim.so" "$HERE/rcvbuf_shim.c" -ldl 2>"$STATE/rcvbuf_shim.log"; then
    preload=(env LD_PRELOAD="$STATE/rcvbuf_shim.so")
  else
    echo "testnet: rcvbuf_shim.c did not build; chronyd keeps its default receive buffer" >&2
  fi
  nsx qvt-srv "${preload[@]}" chronyd -x -f "$STATE/chrony.conf" -l "$STATE/chronyd.log" </dev/null 9<&-
  wait_pidfile "$CHRONY_DIR/chronyd.pid" "$STATE/chronyd.log"

  start_py ntp_responder "$HERE/ntp_responder.py" "${responder_config[@]}"
  start_py dns_responder "$HERE/dns_responder.py" --listen 198.51.100.53 "${dns_config[@]}"

  # Daemons bind their addresses without needing the links; now wait for them.
  wait_ping 198.51.100.2 2001:db8:1::2 198.51.100.65 2001:db8:2:1::1 \
    198.51.100.200 2001:db8:3::200

  local first_fault
  first_fault=$(echo "$fault_addrs" | head -n1)
  "$PY" "$HERE/selfcheck.py" --ready 198.51.100.10 2001:db8:1::10 198.18.5.7 "$first_fault" ||
    die "NTP servers did not answer"

  if [ "${QUORVEL_TESTNET_SELFCHECK:-1}" != 0 ]; then
    "$PY" "$HERE/selfcheck.py" >"$STATE/selfcheck.log" 2>&1 ||
      { cat "$STATE/selfcheck.log" >&2; die "self-check failed"; }
  fi
  date -u +%FT%TZ >"$STATE/up"
}

on_failed_up() {
  local rc=$?
  trap - EXIT
  if [ "$rc" -ne 0 ]; then
    log "start failed, cleaning up"
    teardown
  fi
  exit "$rc"
}

cmd_up() {
  if is_stale; then
    log "removing stale test network"
    teardown
  fi
  timeout 30 "$PY" "$HERE/preflight.py" || die "test prefixes are in use on this machine; nothing created"
  trap on_failed_up EXIT
  trap 'exit 130' INT TERM
  guards_add
  build
  trap - EXIT INT TERM
  echo "QUORVEL_TESTNET=1"
}

cmd_down() {
  set +e
  teardown
  return 0
}

cmd_status() {
  local ns f
  [ -f "$STATE/up" ] || { echo "testnet: down"; return 1; }
  for ns in $NAMESPACES; do ns_exists "$ns" || { echo "testnet: namespace $ns missing"; return 1; }; done
  for f in "$CHRONY_DIR/chronyd.pid" "$STATE/ntp_responder.pid" "$STATE/dns_responder.pid"; do
    if ! { [ -s "$f" ] && alive "$(tr -dc 0-9 <"$f")"; }; then
      echo "testnet: daemon of $f not running"
      return 1
    fi
  done
  echo "testnet: up since $(cat "$STATE/up")"
  return 0
}

[ "$(id -u)" -eq 0 ] || die "must run as root"
[ $# -eq 1 ] || die "usage: $0 up|down|status"

# One invocation at a time; the lock is on this script, so nothing is left behind.
exec 9<"$0"
flock -w 60 9 || die "another testnet.sh is still running"

case $1 in
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  *) die "usage: $0 up|down|status" ;;
esac

#!/bin/bash
# The agent's main job, locally: a fake central service with a monitor that is
# already registered and active, the namespaced test network (chronyd, an NTP
# fault responder, a traceroute path), and `quorvel-agent monitor` in the
# foreground measuring batches and submitting them. Ctrl-C stops everything.
#
#   scripts/demo.sh                  run until Ctrl-C
#   scripts/demo.sh --duration 30    stop by itself after 30 seconds (unattended checks)
#
# Run as root on Debian 12. It installs the packages it needs
# (scripts/install-deps.sh), the fake service's Node modules, a demo PKI in
# build/demo-pki, and builds the agent in build/demo with that PKI's root as
# its monitor-API authority. If the test network is already up it is used and
# left up; otherwise it is brought up here and torn down at the end. Everything
# else it creates (a temporary state directory, the fake service) is removed
# on the way out. The exit status is the agent's (0 after Ctrl-C).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DURATION=""

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --duration)
      [ $# -ge 2 ] || usage 2
      DURATION="$2"
      shift 2
      ;;
    --duration=*) DURATION="${1#*=}"; shift ;;
    -h|--help) usage 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage 2 ;;
  esac
done
if [ -n "$DURATION" ] && ! [[ "$DURATION" =~ ^[1-9][0-9]*$ ]]; then
  echo "demo: --duration needs a whole number of seconds" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: must run as root (network namespaces, package installs)" >&2
  exit 1
fi

say() { printf '\033[1mdemo:\033[0m %s\n' "$*" >&2; }

cd "$ROOT"

say "installing packages"
"$ROOT/scripts/install-deps.sh"

if [ ! -d "$ROOT/fakeservice/node_modules/@connectrpc/connect-node" ]; then
  say "installing the fake service's modules"
  (cd "$ROOT/fakeservice" && npm ci --no-audit --no-fund --loglevel=error)
fi

say "making the demo PKI in build/demo-pki"
"$ROOT/tests/pki/make-pki.sh" "$ROOT/build/demo-pki" >/dev/null

# Ninja's "[done/total]" steps as one progress line: rewritten in place on a
# terminal, every tenth of the way otherwise (a log keeps a few lines).
build_progress() {
  local line step done_steps total shown=-1
  while IFS= read -r line; do
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done_steps="${BASH_REMATCH[1]}"
    total="${BASH_REMATCH[2]}"
    step=$((done_steps * 10 / total))
    if [ -t 2 ]; then
      printf '\r  compiled %d of %d files' "$done_steps" "$total" >&2
    elif [ "$step" != "$shown" ]; then
      printf '  compiled %d of %d files\n' "$done_steps" "$total" >&2
      shown="$step"
    fi
  done
  [ -t 2 ] && printf '\n' >&2
  return 0
}

if [ -x "$ROOT/build/demo/quorvel-agent" ]; then
  say "building the agent in build/demo (only what changed: seconds)"
else
  say "building the agent in build/demo: the first run compiles the whole agent, several minutes"
fi
cmake -S "$ROOT" -B "$ROOT/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_CA_BUNDLE="$ROOT/build/demo-pki/ca.pem" -DQUORVEL_BUILD_TESTS=OFF >/dev/null
# The build's own messages (a compiler error) go to the log file, shown
# when it fails.
BUILD_LOG="$ROOT/build/demo/build.log"
if ! ninja -C "$ROOT/build/demo" quorvel-agent 2>&1 | tee "$BUILD_LOG" | build_progress; then
  tail -n 30 "$BUILD_LOG" >&2
  echo "demo: the build failed (whole log: $BUILD_LOG)" >&2
  exit 1
fi
AGENT="$ROOT/build/demo/quorvel-agent"

WORK=""
NET_OURS=0
FAKE_PID=""
AGENT_PID=""
TIMER_PID=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$TIMER_PID" ] && kill "$TIMER_PID" 2>/dev/null || true
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  if [ -n "$FAKE_PID" ] && kill -0 "$FAKE_PID" 2>/dev/null; then
    kill -TERM "$FAKE_PID" 2>/dev/null || true
    wait "$FAKE_PID" 2>/dev/null || true
  fi
  if [ "$NET_OURS" = 1 ]; then
    say "tearing the test network down"
    "$ROOT/testnet/testnet.sh" down >/dev/null 2>&1 || true
  fi
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
# Until the agent runs, an interrupt just cleans up.
trap 'exit 130' INT TERM

if "$ROOT/testnet/testnet.sh" status >/dev/null 2>&1; then
  say "using the test network that is already up (it stays up)"
else
  say "bringing the test network up"
  NET_OURS=1
  "$ROOT/testnet/testnet.sh" up >/dev/null
fi

WORK="$(mktemp -d /tmp/quorvel-demo.XXXXXX)"
chmod 0700 "$WORK"
API_KEY="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

# The agent's state directory holds only the stored API key: it fetches its
# monitor data and client certificate from the fake HTTP API, as a freshly
# registered monitor does.
mkdir -p -m 0700 "$WORK/state/test"
(umask 077 && printf '{\n  "API": {\n    "APIKey": "%s"\n  }\n}' "$API_KEY" > "$WORK/state/test/state.json")

# The fake service's output, each line marked "[service]". Its "results"
# lines are the batches the agent submitted (per server: offset, round trip
# and stratum, or the error); each gets the time since the same monitor
# address's previous batch, measured here, so the batch interval shown is
# the one that happened.
annotate_service() {
  local line mon now prev tenths
  declare -A last=()
  while IFS= read -r line; do
    if [[ "$line" == "results mon="* ]]; then
      mon="${line#results mon=}"
      mon="${mon%% *}"
      now="${EPOCHREALTIME/[.,]/}"
      prev="${last[$mon]:-}"
      last[$mon]="$now"
      if [ -n "$prev" ]; then
        tenths=$(((now - prev) / 100000))
        line="results (+$((tenths / 10)).$((tenths % 10)) s)${line#results}"
      fi
    fi
    printf '[service] %s\n' "$line"
  done
}

say "starting the fake central service"
# In a session of its own, like the agent below, and its log annotator deaf
# to Ctrl-C (a closed pipe would end the service at its next line): the
# terminal's Ctrl-C must not end the service while the agent still submits
# its last batch; the clean-up stops it after the agent.
setsid node "$ROOT/fakeservice/server.js" --pki "$ROOT/build/demo-pki" --listen 127.0.0.1,::1 --demo \
  --api-key "$API_KEY" >"$WORK/ports" 2> >(trap '' INT; annotate_service >&2) &
FAKE_PID=$!
PORTS=""
for _ in $(seq 1 200); do
  PORTS="$(head -n 1 "$WORK/ports" 2>/dev/null || true)"
  [ -n "$PORTS" ] && break
  kill -0 "$FAKE_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORTS" ]; then
  echo "demo: the fake service did not start" >&2
  exit 1
fi
port_of() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$PORTS" "$1"; }
RPC_PORT="$(port_of rpc)"
API_PORT="$(port_of api)"

say "running: quorvel-agent --env test --state-dir $WORK/state monitor${DURATION:+ (for ${DURATION}s)}"
say "each protocol's batch of 7 servers is measured at once, so a batch lasts as long as its slowest server:"
say "  about 13 s here (the silent servers' time-outs); the next follows at once, since the service hands"
say "  out a batch every 5 s at most: about one batch per 13 s per protocol. The '+N s' on each"
say "  '[service] results' line is the interval measured since that protocol's previous batch."
say "faulty on purpose, to show failures: 198.51.100.20 and 2001:db8:1::20 answer with the kiss code RATE,"
say "  198.51.100.28 and 2001:db8:1::28 never answer (three queries that each time out after 3 s)."
say "each '[service] results' line is one submitted batch: per server offset, round trip, stratum, or the error."
say "Ctrl-C stops."
# Telemetry export off: its default collector is the real service's.
OTEL_TRACES_EXPORTER=none OTEL_LOGS_EXPORTER=none \
API_HOST="https://localhost:$API_PORT" \
DEVEL_API_SERVER="https://localhost:$RPC_PORT" \
SSL_CERT_FILE="$ROOT/build/demo-pki/ca.pem" \
  setsid "$AGENT" --env test --state-dir "$WORK/state" monitor &
AGENT_PID=$!

# The agent runs in a session of its own, so the terminal's Ctrl-C (sent to
# the whole foreground process group) does not reach it beside the
# termination signal below: a second signal would make it stop at once
# instead of finishing the batch under way. Ctrl-C is handed to it as that
# one termination signal.
trap 'kill -TERM "$AGENT_PID" 2>/dev/null || true' INT TERM
if [ -n "$DURATION" ]; then
  (sleep "$DURATION"; kill -TERM "$AGENT_PID" 2>/dev/null || true) &
  TIMER_PID=$!
fi

# `wait` returns early when a trapped signal arrives; wait again until the
# agent has really exited, to get its own status.
AGENT_RC=0
while :; do
  set +e
  wait "$AGENT_PID"
  AGENT_RC=$?
  set -e
  kill -0 "$AGENT_PID" 2>/dev/null || break
done
AGENT_PID=""
say "agent exited with status $AGENT_RC"
exit "$AGENT_RC"

#!/bin/bash
# The install cycle of the Debian package, run by test-package.sh as root
# inside its throw-away root (never on a real system: it replaces systemctl
# and deb-systemd-invoke with recorders).
#
#   in-root.sh PACKAGE.deb FILE_LIST [SOURCE_DIR PKI_DIR]
#
# With SOURCE_DIR (its fakeservice/ with its node modules) and PKI_DIR (the
# test PKI), it also walks docs/operating.md against the fake service.
set -euo pipefail
deb=$1
files=$2
source_dir=${3:-}
pki_dir=${4:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# A service manager seems to run; its tools only record what they are asked.
calls=/tmp/service-manager.calls
: > "$calls"
mkdir -p /run/systemd/system
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> %s\nexit 0\n' "$tool" "$calls" > "/usr/bin/$tool"
  chmod 0755 "/usr/bin/$tool"
done
# Fails when the service was started, restarted or enabled. An upgrade may
# restart a service that is already running (try-restart).
no_start() {
  local allowed=$1
  local bad
  bad="$(awk -v allowed="$allowed" '{
    for (i = 2; i <= NF; i++) if ($i !~ /^-/) { verb = $i; break }
    if (verb ~ /^(start|restart|reload-or-restart|try-restart|enable|reenable|isolate)$/ && verb != allowed) print
  }' "$calls")"
  [ -z "$bad" ] || fail "the service manager was asked: $bad"
}
state_dir=/var/lib/quorvel-agent

# --- First install ----------------------------------------------------------
dpkg -i "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i"; }
out="$(/usr/bin/quorvel-agent version)" || fail "quorvel-agent version exited $?"
grep -q 'quorvel-agent' <<<"$out" || fail "version printed: $out"
pass "installed; quorvel-agent version: $out"

[ "$(man -w 8 quorvel-agent 2>/dev/null)" = /usr/share/man/man8/quorvel-agent.8.gz ] ||
  fail "man finds no quorvel-agent(8): $(man -w 8 quorvel-agent 2>&1)"
pass "man 8 quorvel-agent finds the installed page"

no_start none
grep -q '^systemctl --system daemon-reload' "$calls" || fail "install did not reload the service manager"
pass "install started nothing ($(tr '\n' ';' < "$calls"))"
: > "$calls"

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quorvel-agent) || fail "no user quorvel-agent"
[ "$uid" -lt 1000 ] || fail "quorvel-agent is no system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "quorvel-agent has the shell $shell"
getent group quorvel-agent >/dev/null || fail "no group quorvel-agent"
[ "$(stat -c '%U:%G %a' "$state_dir")" = "quorvel-agent:quorvel-agent 700" ] ||
  fail "state directory: $(stat -c '%U:%G %a' "$state_dir")"
pass "system user $uid:$gid (home $home), state directory $state_dir 0700"

if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify /lib/systemd/system/quorvel-agent.service ||
    fail "systemd-analyze verify"
  pass "systemd-analyze verify"
fi

# The defaults file applies nothing.
MONITOR_DEBUG=true quorvel-agent version >/dev/null 2>/tmp/defaults.log || fail "version with debug"
grep -q 'msg="Loading defaults"' /tmp/defaults.log || fail "the defaults file was not read: $(cat /tmp/defaults.log)"
if grep -q 'Setting environment variable' /tmp/defaults.log; then
  fail "the shipped defaults file set: $(grep 'Setting environment variable' /tmp/defaults.log)"
fi
pass "the shipped defaults file is read and sets nothing"

# setup is run as the service user: what it writes, the service can read.
# With both protocols off it registers nothing (no request is sent), but it
# creates the state file as any first run does.
runuser -u quorvel-agent -- quorvel-agent --state-dir "$state_dir" -e test setup --no-ipv4 --no-ipv6 \
  >/tmp/setup.out 2>&1 || { cat /tmp/setup.out; fail "setup as the service user"; }
grep -q 'registration for both IP versions disabled' /tmp/setup.out || fail "setup: $(cat /tmp/setup.out)"
[ "$(stat -c '%U:%G %a' "$state_dir/test/state.json")" = "quorvel-agent:quorvel-agent 600" ] ||
  fail "state file: $(stat -c '%U:%G %a' "$state_dir/test/state.json")"
[ "$(stat -c '%U %a' "$state_dir/test")" = "quorvel-agent 700" ] ||
  fail "environment directory: $(stat -c '%U %a' "$state_dir/test")"
pass "setup run as the service user keeps the state as quorvel-agent, 0600"
# The failure the guide describes: run as root, setup warns, then leaves
# files the service user cannot read (exit 78, a configuration error the
# unit does not restart on, "permission denied"); its fix works.
quorvel-agent --state-dir "$state_dir" -e devel setup --no-ipv4 --no-ipv6 >/tmp/setup.out 2>&1 ||
  { cat /tmp/setup.out; fail "setup as root"; }
grep -q 'running as root in a state directory that belongs to another user' /tmp/setup.out ||
  fail "setup as root in the service's directory did not warn: $(cat /tmp/setup.out)"
rc=0
runuser -u quorvel-agent -- quorvel-agent --state-dir "$state_dir" -e devel setup --no-ipv4 --no-ipv6 \
  >/tmp/setup.out 2>&1 || rc=$?
[ "$rc" = 78 ] || fail "state written by root: exit $rc, not 78: $(cat /tmp/setup.out)"
grep -qi 'permission denied' /tmp/setup.out || fail "state written by root: $(cat /tmp/setup.out)"
chown -R quorvel-agent:quorvel-agent "$state_dir"
runuser -u quorvel-agent -- quorvel-agent --state-dir "$state_dir" -e devel setup --no-ipv4 --no-ipv6 \
  >/tmp/setup.out 2>&1 || { cat /tmp/setup.out; fail "after chown -R"; }
pass "state written by root is refused with 'permission denied' until chown -R"

# --- The operator's guide, step by step, against the fake service ------------
# docs/operating.md as a new operator follows it: setup as the service user,
# status, api ok (and --strict), check, the service's own command line, a
# stop. The fake central service runs on this root's loopback; the test
# build trusts the test PKI for the monitor API, the defaults file points
# the HTTP API, the monitor API and the trusted roots at it. chronyd answers
# for the NTP servers, on test addresses of this root's loopback.
walk_guide() {
  local src=$1 pki=$2 fake_dir
  fake_dir=$(mktemp -d /tmp/fake.XXXXXX)
  local defaults=/etc/default/quorvel-agent
  local as_service=(runuser -u quorvel-agent -- quorvel-agent --state-dir "$state_dir")
  cp "$defaults" /tmp/defaults.orig

  for a in 198.51.100.7 198.51.100.10 198.51.100.11 198.51.100.12 198.51.100.13; do ip addr add "$a/32" dev lo; done
  for a in 2001:db8::7 2001:db8:1::10 2001:db8:1::11 2001:db8:1::12 2001:db8:1::13; do
    ip -6 addr add "$a/128" dev lo nodad
  done
  mkdir -p /run/chrony-walk && chown _chrony:_chrony /run/chrony-walk && chmod 0770 /run/chrony-walk
  printf 'pidfile /run/chrony-walk/chronyd.pid\nbindcmdaddress /run/chrony-walk/chronyd.sock\ncmdport 0\nallow all\nlocal stratum 2\n' \
    > /run/chrony-walk/chrony.conf
  chronyd -x -f /run/chrony-walk/chrony.conf -l /run/chrony-walk/chronyd.log </dev/null ||
    fail "chronyd: $(cat /run/chrony-walk/chronyd.log)"

  node "$src/fakeservice/server.js" --pki "$pki" --listen 127.0.0.1,::1 --quiet \
    >"$fake_dir/ports" 2>"$fake_dir/log" </dev/null &
  fake_pid=$!
  for _ in $(seq 100); do [ -s "$fake_dir/ports" ] && break; sleep 0.1; done
  [ -s "$fake_dir/ports" ] || fail "the fake service did not start: $(cat "$fake_dir/log")"
  local api rpc control
  api=$(sed 's/.*"api":\([0-9]*\).*/\1/' "$fake_dir/ports")
  rpc=$(sed 's/.*"rpc":\([0-9]*\).*/\1/' "$fake_dir/ports")
  control=$(sed 's/.*"control":\([0-9]*\).*/\1/' "$fake_dir/ports")
  local control_url="http://127.0.0.1:$control/control"
  curl -sf -X POST -H 'Content-Type: application/json' "$control_url/monitor" -d '{
    "baseChecks": {"v4": ["198.51.100.11", "198.51.100.12", "198.51.100.13"],
                   "v6": ["2001:db8:1::11", "2001:db8:1::12", "2001:db8:1::13"]}}' >/dev/null ||
    fail "the fake service's control API"
  {
    echo "API_HOST=https://localhost:$api"
    echo "DEVEL_API_SERVER=https://localhost:$rpc"
    echo "SSL_CERT_FILE=$pki/ca.pem"
    echo "OTEL_TRACES_EXPORTER=none"
    echo "OTEL_LOGS_EXPORTER=none"
  } >> "$defaults"

  # Register (setup), as the service user.
  timeout 60 "${as_service[@]}" setup >/tmp/walk.out 2>&1 || { cat /tmp/walk.out; fail "guide: setup"; }
  grep -q 'Please visit the following URL to complete the monitor registration:' /tmp/walk.out &&
    grep -q 'msg="Setup complete. The monitor must be activated by an administrator before it can start."' /tmp/walk.out &&
    grep -q 'msg="  systemctl enable --now quorvel-agent"' /tmp/walk.out ||
    fail "guide: setup said: $(cat /tmp/walk.out)"
  pass "guide: setup as the service user registers and names systemctl enable --now"

  # status only reads: as root too, without a warning and without a file.
  local before after
  before=$(find "$state_dir" -printf '%p %u %m %T@\n' | sort)
  for who in root service; do
    if [ $who = root ]; then
      quorvel-agent --state-dir "$state_dir" status >/tmp/walk.out 2>/tmp/walk.err || fail "guide: status as root"
    else
      "${as_service[@]}" status >/tmp/walk.out 2>/tmp/walk.err || fail "guide: status"
    fi
    grep -q '^registered: *yes' /tmp/walk.out || fail "guide: status as $who: $(cat /tmp/walk.out /tmp/walk.err)"
    [ ! -s /tmp/walk.err ] || fail "guide: status as $who logged: $(cat /tmp/walk.err)"
  done
  after=$(find "$state_dir" -printf '%p %u %m %T@\n' | sort)
  [ "$before" = "$after" ] || fail "guide: status changed the state directory: $before / $after"
  "${as_service[@]}" status --json | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["registered"] is True' ||
    fail "guide: status --json"
  pass "guide: status (text and --json), as root or the service user, changes nothing"

  # api ok fetches the certificate; --strict fails on a failed check.
  timeout 60 "${as_service[@]}" api ok >/tmp/walk.out 2>&1 || { cat /tmp/walk.out; fail "guide: api ok"; }
  for line in '✓ API key found' '✓ HTTP API test successful' '✓ Certificate found' '✓ gRPC API test successful' \
    'API diagnostics complete'; do
    grep -qF "msg=\"$line\"" /tmp/walk.out || fail "guide: api ok lacks \"$line\": $(cat /tmp/walk.out)"
  done
  [ "$(stat -c '%U' "$state_dir/test/cert.pem" "$state_dir/test/key.pem" | sort -u)" = quorvel-agent ] ||
    fail "guide: api ok left: $(ls -l "$state_dir/test")"
  [ "$(stat -c '%a' "$state_dir/test/key.pem")" = 600 ] || fail "guide: key.pem mode $(stat -c '%a' "$state_dir/test/key.pem")"
  timeout 60 "${as_service[@]}" api ok --strict >/tmp/walk.out 2>&1 || { cat /tmp/walk.out; fail "guide: api ok --strict"; }
  local rc=0
  DEVEL_API_SERVER=https://localhost:1 timeout 60 "${as_service[@]}" api ok --strict >/tmp/walk.out 2>&1 || rc=$?
  [ "$rc" = 1 ] && grep -q '^quorvel-agent: error: checks failed: monitor RPC API' /tmp/walk.out ||
    fail "guide: api ok --strict with the monitor API down: exit $rc: $(cat /tmp/walk.out)"
  pass "guide: api ok fetches the certificate; --strict exits 1 naming the failed check"

  # check: any user, no state, one line per argument in order.
  rm -rf /tmp/nobody-home
  rc=0
  runuser -u nobody -- env HOME=/tmp/nobody-home quorvel-agent check --exit-status 198.51.100.7 2001:db8::7 10.0.0.1 \
    >/tmp/walk.out 2>/tmp/walk.err || rc=$?
  [ "$rc" = 1 ] || fail "guide: check --exit-status with a refused address: exit $rc: $(cat /tmp/walk.out /tmp/walk.err)"
  grep -q 'quorvel-agent: error: not every server was measured: 2 of 3' /tmp/walk.err || fail "guide: check: $(cat /tmp/walk.err)"
  grep -Eq '^198\.51\.100\.7 offset [+-][0-9.]+s rtt [0-9.]+s stratum 2 refid 127\.127\.1\.1 leap 0$' <(sed -n 1p /tmp/walk.out) &&
    grep -Eq '^2001:db8::7 offset [+-][0-9.]+s rtt [0-9.]+s stratum 2 refid ' <(sed -n 2p /tmp/walk.out) &&
    [ "$(sed -n 3p /tmp/walk.out)" = "10.0.0.1 error: private address: the agent measures public servers only" ] ||
    fail "guide: check printed: $(cat /tmp/walk.out)"
  [ ! -e /tmp/nobody-home ] || fail "guide: check created $(find /tmp/nobody-home)"
  grep -q 'AddressSanitizer\|runtime error' /tmp/walk.err && fail "guide: check: $(cat /tmp/walk.err)"
  pass "guide: check as nobody measures, refuses 10.0.0.1 in words, creates nothing"

  # The service's own command line, by hand, with the unit's environment.
  mkdir -p /run/quorvel-agent && chown quorvel-agent:quorvel-agent /run/quorvel-agent && chmod 0700 /run/quorvel-agent
  local unit_env=(STATE_DIRECTORY="$state_dir" RUNTIME_DIRECTORY=/run/quorvel-agent INVOCATION_ID=0123456789abcdef)
  timeout 120 runuser -u quorvel-agent -- env "${unit_env[@]}" quorvel-agent monitor --once >/tmp/walk.out 2>&1 ||
    { cat /tmp/walk.out; fail "guide: monitor --once"; }
  local submitted
  submitted=$(curl -sf "$control_url/calls?method=SubmitResults" | python3 -c '
import json, sys
calls = json.load(sys.stdin)["calls"]
print(" ".join(sorted(r["ip"] for c in calls for r in c["results"] if "rtt" in r)))')
  [ "$submitted" = "198.51.100.10 198.51.100.11 2001:db8:1::10 2001:db8:1::11" ] ||
    fail "guide: monitor --once submitted: $submitted: $(cat /tmp/walk.out)"
  grep -q '^time=' /tmp/walk.out && fail "guide: under the unit (INVOCATION_ID) records carry time=: $(head -3 /tmp/walk.out)"
  pass "guide: monitor --once measures a batch per protocol and submits it"

  # setpriv execs (runuser would stay in between and end the session on a
  # signal): the signal below reaches the agent, as systemd sends it.
  setpriv --reuid=quorvel-agent --regid=quorvel-agent --init-groups \
    env "${unit_env[@]}" quorvel-agent monitor >/tmp/walk.out 2>&1 &
  local monitor=$!
  local status_file=/run/quorvel-agent/status-test.json
  for _ in $(seq 300); do
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if any(p.get("last_submission") for p in d["protocols"]) else 1)' "$status_file" 2>/dev/null && break
    sleep 0.1
  done
  [ "$(stat -c '%a' "$status_file" 2>/dev/null)" = 644 ] || fail "guide: status file: $(ls -l /run/quorvel-agent): $(cat /tmp/walk.out)"
  "${as_service[@]}" status >/tmp/walk.status 2>&1 || fail "guide: status with a monitor running"
  grep -q '^monitor: *running' /tmp/walk.status || fail "guide: status with a monitor running: $(cat /tmp/walk.status)"
  kill -TERM "$monitor"
  rc=0
  wait "$monitor" || rc=$?
  [ "$rc" = 0 ] || fail "guide: monitor after SIGTERM: exit $rc: $(cat /tmp/walk.out)"
  grep -q 'level=ERROR' /tmp/walk.out && fail "guide: an orderly stop logged an error: $(grep level=ERROR /tmp/walk.out)"
  [ ! -e "$status_file" ] || fail "guide: the monitor left $status_file"
  pass "guide: the service's command line runs, status shows it, SIGTERM stops it with status 0 and no error"

  kill "$fake_pid"
  wait "$fake_pid" 2>/dev/null || true
  kill "$(cat /run/chrony-walk/chronyd.pid)"
  cp /tmp/defaults.orig "$defaults"
}
if [ -n "$source_dir" ] && [ -d "$source_dir/fakeservice/node_modules" ] && [ -f "$pki_dir/ca.pem" ] &&
  command -v node >/dev/null && command -v chronyd >/dev/null; then
  walk_guide "$source_dir" "$pki_dir"
else
  echo "SKIP: the guide's walk needs node, the fake service's modules, chronyd and the test PKI"
fi

echo 'API_HOST=https://api.example.test' >> /etc/default/quorvel-agent

# --- Upgrade (the same version again) ------------------------------------------
dpkg -i "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i (upgrade)"; }
no_start try-restart
grep -q '^deb-systemd-invoke try-restart quorvel-agent.service' "$calls" ||
  fail "an upgrade does not restart a running agent: $(cat "$calls")"
[ -f "$state_dir/test/state.json" ] || fail "the upgrade lost the state"
grep -qxF 'API_HOST=https://api.example.test' /etc/default/quorvel-agent || fail "the upgrade replaced the changed defaults file"
pass "upgrade keeps state and the changed defaults file; restarts only a running agent"
: > "$calls"

# --- Remove, purge -----------------------------------------------------------
dpkg -r quorvel-agent >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -r"; }
grep -q '^deb-systemd-invoke stop quorvel-agent.service' "$calls" || fail "remove did not stop the service"
no_start none
if [ -e /usr/bin/quorvel-agent ] || [ -e /lib/systemd/system/quorvel-agent.service ]; then
  fail "remove left the binary or the unit"
fi
[ -f /etc/default/quorvel-agent ] || fail "remove took the defaults file"
[ -f "$state_dir/test/state.json" ] || fail "remove took the state"
pass "remove stops the service, keeps the defaults file and the state"

dpkg -P quorvel-agent >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -P"; }
grep -q 'state is kept in /var/lib/quorvel-agent' /tmp/dpkg.out || fail "purge did not say it keeps the state"
[ -f "$state_dir/test/state.json" ] || fail "purge without QUORVEL_AGENT_PURGE_STATE took the state"
while read -r f; do
  [ ! -e "$f" ] || fail "purge left $f"
done < "$files"
status="$(dpkg-query -W -f='${db:Status-Status}' quorvel-agent 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after purge dpkg reports quorvel-agent as $status"
pass "purge removes every file of the package and keeps the state"

dpkg -i "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i (again)"; }
[ -f "$state_dir/test/state.json" ] || fail "reinstall lost the kept state"
QUORVEL_AGENT_PURGE_STATE=yes dpkg -P quorvel-agent >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -P (with state)"; }
[ ! -e "$state_dir" ] || fail "purge with QUORVEL_AGENT_PURGE_STATE=yes left $state_dir"
pass "purge with QUORVEL_AGENT_PURGE_STATE=yes removes the state"

audit="$(dpkg --audit 2>&1)"
[ -z "$audit" ] || fail "dpkg --audit: $audit"
pass "dpkg --audit clean"

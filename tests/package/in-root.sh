#!/bin/bash
# The install cycle of the Debian package, run by test-package.sh as root
# inside its throw-away root (never on a real system: it replaces systemctl
# and deb-systemd-invoke with recorders).
#
#   in-root.sh PACKAGE.deb FILE_LIST
set -euo pipefail
deb=$1
files=$2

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

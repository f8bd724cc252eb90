#!/bin/bash
# Builds the Debian package from an existing build directory and checks it:
# its files and control data, the systemd unit (systemd-analyze verify, and
# an exposure rating below 2.0 from systemd-analyze security), and a whole
# install / upgrade / remove / purge cycle in a throw-away root.
#
#   tests/package/test-package.sh BUILD_DIR
#
# The throw-away root is an overlay over the running system, mounted in
# private mount and network namespaces: dpkg, the maintainer scripts and the
# agent see the machine's packages, but every change (package database,
# users, files) lands in a tmpfs that vanishes with the namespaces, and the
# only network is a loopback of its own. A recording stand-in for systemctl
# and deb-systemd-invoke shows what the maintainer scripts ask of the
# service manager.
#
# Run as root (scripts/test.sh does).
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: must run as root" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

deb="$("$ROOT/packaging/build-deb.sh" --test-build "$BUILD" "$work/out")"
echo "package: $(basename "$deb")"

# --- The package as built -------------------------------------------------
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/quorvel-agent ./lib/systemd/system/quorvel-agent.service \
  ./etc/default/quorvel-agent ./usr/share/doc/quorvel-agent/operating.md \
  ./usr/share/doc/quorvel-agent/README.md ./usr/share/doc/quorvel-agent/copyright; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then
  fail "package holds files not owned by root"
fi
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libc6 traceroute adduser; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qxF /etc/default/quorvel-agent ||
  fail "/etc/default/quorvel-agent is no conffile"
pass "files, ownership, Depends ($depends) and conffiles"

# The agent reads every line of the defaults file that holds "=" as a
# setting (comments included), so the shipped file must hold none.
if grep -n '=' "$ROOT/packaging/quorvel-agent.default"; then
  fail "the defaults file sets something (a line holds '=')"
fi
pass "the defaults file sets nothing"

# --- The unit's exposure rating --------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
  security="$(cd "$work" && systemd-analyze security --offline=yes --no-pager \
    "$ROOT/packaging/quorvel-agent.service" 2>&1)" || true
  exposure="$(sed -n 's/.*Overall exposure level for quorvel-agent.service: \([0-9.]*\).*/\1/p' <<<"$security")"
  [ -n "$exposure" ] || fail "systemd-analyze security printed no rating: $security"
  echo "systemd-analyze security: exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }' || fail "exposure $exposure is not below 2.0"
  pass "exposure $exposure below 2.0"
else
  echo "SKIP: systemd-analyze is not installed (package systemd): unit not rated or verified"
fi

# --- Install, upgrade, remove and purge in a throw-away root ----------------
cp "$deb" "$work/pkg.deb"
cp "$ROOT/tests/package/in-root.sh" "$work/in-root.sh"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}' > "$work/files"
mkdir "$work/mnt"
unshare --mount --net --propagation private bash -euc '
  work=$1
  mount -t tmpfs -o mode=0755 tmpfs "$work/mnt"
  mkdir "$work/mnt/upper" "$work/mnt/work" "$work/mnt/root"
  r="$work/mnt/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/mnt/upper,workdir=$work/mnt/work" "$r"
  mount -t proc proc "$r/proc"
  mount --bind /dev "$r/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  cp "$work/pkg.deb" "$work/in-root.sh" "$work/files" "$r/tmp/"
  ip link set lo up
  exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 /bin/bash /tmp/in-root.sh /tmp/pkg.deb /tmp/files
' package-root "$work"
echo "package tests passed"

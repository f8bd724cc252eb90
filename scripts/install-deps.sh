#!/bin/sh
# Installs every Debian package that the build, the tests, the benchmarks and the
# demo need. Idempotent: a second run installs nothing new.
#
# Packages that ship a service (chrony, mosquitto) must never start it on install:
# the system chronyd would reach for public pool servers. A policy-rc.d that
# forbids starting services is put in place before anything is installed.
# systemd is here for systemd-analyze (the package tests rate the unit); its
# maintainer scripts talk to a service manager only when one runs as PID 1
# (/run/systemd/system exists), so on a machine without one installing it
# starts nothing either. dpkg-dev brings dpkg-shlibdeps for the package,
# libseccomp-dev the filter of the restricted test run (tests/package),
# lintian and devscripts (hardening-check) the package's checks.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format-14
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libcli11-dev prometheus-cpp-dev libsystemd-dev
  libmosquitto-dev mosquitto mosquitto-clients
  libc-ares-dev zlib1g-dev
  chrony ntpsec-ntpdig traceroute
  iproute2 iputils-ping nftables procps psmisc util-linux
  python3
  dpkg-dev adduser systemd libseccomp-dev lintian devscripts
"

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root (try: sudo $0)" >&2
  exit 1
fi

if [ ! -x /usr/sbin/policy-rc.d ] || ! grep -q 'exit 101' /usr/sbin/policy-rc.d; then
  printf '#!/bin/sh\n# installed by quorvel-agent: never start services on package install\nexit 101\n' \
    > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
# Node.js 20 (or newer) comes with the machine; Debian's own is older, so it is
# installed only when no node is present at all.
if ! command -v node >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi

exit 0

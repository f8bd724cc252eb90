#!/bin/bash
# Builds the Debian package of quorvel-agent from a configured and built CMake
# build directory:
#
#   packaging/build-deb.sh [--test-build] BUILD_DIR OUT_DIR
#
# Prints the path of the .deb it wrote. The package holds the binary in
# /usr/bin, the systemd unit, the commented defaults file /etc/default/quorvel-agent
# (a conffile), the documentation and the maintainer scripts that create the
# service user; its dependencies are computed from the binary's shared
# libraries (dpkg-shlibdeps) plus traceroute and adduser.
#
# A build with sanitizers or with a CA bundle other than the service's own
# (the tests embed the test PKI's root) is no build to ship: it is packaged
# only with --test-build, and its version then says so ("+test").
#
# Release package:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF
#   ninja -C build/release deb        (runs this script; the .deb lands in build/release/deb)
set -euo pipefail

test_build=0
if [ "${1:-}" = "--test-build" ]; then
  test_build=1
  shift
fi
if [ "$#" -ne 2 ]; then
  echo "usage: $0 [--test-build] BUILD_DIR OUT_DIR" >&2
  exit 2
fi

SRC="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "$1" && pwd)"
mkdir -p "$2"
OUT="$(cd "$2" && pwd)"
PKG=quorvel-agent

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n1
}

if [ ! -f "$BUILD/CMakeCache.txt" ] || [ ! -x "$BUILD/quorvel-agent" ]; then
  echo "build-deb: $BUILD holds no built quorvel-agent" >&2
  exit 1
fi

version="$(cache_value CMAKE_PROJECT_VERSION)"
if [ -z "$version" ]; then
  echo "build-deb: no project version in $BUILD/CMakeCache.txt" >&2
  exit 1
fi
sanitize="$(cache_value QUORVEL_SANITIZE)"
ca_bundle="$(cache_value QUORVEL_CA_BUNDLE)"
if [ -n "$sanitize" ] || [ "$(realpath -m "$ca_bundle")" != "$SRC/data/monitor-api-ca.pem" ]; then
  if [ "$test_build" -ne 1 ]; then
    echo "build-deb: $BUILD is a test build (sanitizer '${sanitize}', CA bundle $ca_bundle);" \
      "use a Release build, or --test-build for a package that is only installed by tests" >&2
    exit 1
  fi
  version="${version}+test"
fi
arch="$(dpkg --print-architecture)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/DEBIAN"

# Files.
DESTDIR="$root" cmake --install "$BUILD" --prefix /usr --strip >/dev/null
install -D -m 0644 "$SRC/packaging/quorvel-agent.service" "$root/lib/systemd/system/quorvel-agent.service"
install -D -m 0644 "$SRC/packaging/quorvel-agent.default" "$root/etc/default/quorvel-agent"
doc="$root/usr/share/doc/$PKG"
install -d -m 0755 "$doc"
install -m 0644 "$SRC/README.md" "$SRC/docs/operating.md" "$doc/"
install -m 0644 "$SRC/packaging/debian/copyright" "$doc/copyright"
{
  echo "$PKG ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the quorvel-agent source tree."
  echo
  echo " -- Quorvel developers <developers@quorvel.invalid>  $(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")"
} | gzip -9n > "$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"

# Dependencies of the binary's shared libraries. dpkg-shlibdeps wants a
# debian/control beside it; a minimal one serves.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PKG" "$PKG" > "$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O -e "$root/usr/bin/quorvel-agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
if [ -z "$shlibs" ]; then
  echo "build-deb: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

# Control files.
install -m 0755 "$SRC/packaging/debian/postinst" "$SRC/packaging/debian/prerm" \
  "$SRC/packaging/debian/postrm" "$root/DEBIAN/"
echo "/etc/default/quorvel-agent" > "$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) > "$root/DEBIAN/md5sums"
installed_size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
description="Monitoring daemon for the Quorvel system"
if [ "$test_build" -eq 1 ] && [[ "$version" == *+test ]]; then
  description="$description (test build, not for use)"
fi
cat > "$root/DEBIAN/control" <<EOF
Package: $PKG
Version: $version
Architecture: $arch
Maintainer: Quorvel developers <developers@quorvel.invalid>
Installed-Size: $installed_size
Depends: $shlibs, traceroute, adduser
Section: net
Priority: optional
Description: $description
 One vantage point of the Quorvel central service: the agent measures the
 NTP servers it is given from this host, over IPv4 and IPv6, checks its own
 clock against reference servers first, submits the results and traceroutes
 the servers the service flags. It runs as the systemd service
 quorvel-agent.service under its own unprivileged user; register it with
 "quorvel-agent setup" before enabling the service (see
 /usr/share/doc/quorvel-agent/operating.md).
EOF

deb="$OUT/${PKG}_${version}_${arch}.deb"
# A test package is unpacked once and thrown away: fast compression keeps
# the test short (xz takes some 15 s for a sanitizer build's binary).
compression=(-Zxz)
if [ "$test_build" -eq 1 ]; then compression=(-Zgzip -z1); fi
dpkg-deb --root-owner-group "${compression[@]}" --build "$root" "$deb" >/dev/null
echo "$deb"

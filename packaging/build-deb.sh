#!/bin/bash
# Builds the Debian package of quorvel-agent from a configured and built CMake
# build directory:
#
#   packaging/build-deb.sh [--test-build] BUILD_DIR OUT_DIR
#
# Prints the path of the .deb it wrote. The package holds the binary in
# /usr/bin, the systemd unit, the commented defaults file /etc/default/quorvel-agent
# (a conffile), the manual page quorvel-agent(8), the documentation and the
# maintainer scripts that create the service user; its dependencies are
# computed from the binary's shared libraries (dpkg-shlibdeps) plus
# traceroute and adduser.
#
# The version names the commit the build was configured from
# (packaging/deb-version.sh). The package is reproducible: every time stamp in
# it is SOURCE_DATE_EPOCH (the commit time unless the caller sets it), owners
# are root, modes are fixed, and the compressors keep no names or times, so
# two builds of one commit give the same bytes.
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

source_file="$BUILD/package-source.txt"
if [ ! -f "$source_file" ]; then
  echo "build-deb: $source_file is missing: configure $BUILD again" >&2
  exit 1
fi
source_value() {
  sed -n "s/^$1=//p" "$source_file" | head -n1
}
commit_epoch="$(source_value commit_epoch)"
version="$("$SRC/packaging/deb-version.sh" "$(source_value project_version)" "$(source_value revision)" \
  "$commit_epoch" "$(source_value modified)" "$(source_value release)")"
# Time stamps of the package: the commit's unless the caller chose one; a
# build outside a git checkout without one is stamped now.
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-${commit_epoch:-$(date +%s)}}"
export SOURCE_DATE_EPOCH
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

# Files. The program is stripped as Debian strips its own (dh_strip):
# symbols, and the compiler's notes that nothing reads.
DESTDIR="$root" cmake --install "$BUILD" --prefix /usr >/dev/null
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/quorvel-agent"
install -D -m 0644 "$SRC/packaging/quorvel-agent.service" "$root/lib/systemd/system/quorvel-agent.service"
install -D -m 0644 "$SRC/packaging/quorvel-agent.default" "$root/etc/default/quorvel-agent"
# gzip -9n: the best compression, and no file name or time stamp inside.
compress() {
  install -d -m 0755 "$(dirname "$2")"
  gzip -9n < "$1" > "$2"
}
compress "$SRC/packaging/quorvel-agent.8" "$root/usr/share/man/man8/quorvel-agent.8.gz"
doc="$root/usr/share/doc/$PKG"
install -d -m 0755 "$doc"
install -m 0644 "$SRC/packaging/README" "$doc/README"
compress "$SRC/docs/operating.md" "$doc/operating.md.gz"
sed "s/@YEAR@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)/" "$SRC/packaging/debian/copyright" > "$doc/copyright"
# A native package (no separate upstream): its changelog is changelog.gz.
{
  echo "$PKG ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the quorvel-agent source tree."
  echo
  echo " -- Quorvel developers <developers@quorvel.invalid>  $(LC_ALL=C date -R -u -d "@$SOURCE_DATE_EPOCH")"
} > "$work/changelog"
compress "$work/changelog" "$doc/changelog.gz"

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
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$root/DEBIAN/md5sums"
# Installed-Size in KiB as dpkg-gencontrol counts it: each file rounded up
# to whole KiB, one for each directory; the file system's block size plays
# no part.
installed_size="$(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf 'f %s\n' -o ! -path . -printf 'd 0\n' |
  awk '{ n += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print n }')"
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
 "quorvel-agent setup" before enabling the service (see quorvel-agent(8)
 and /usr/share/doc/quorvel-agent/operating.md.gz).
EOF

# Modes and time stamps independent of the umask and of when the files were
# written; dpkg-deb takes SOURCE_DATE_EPOCH for its own members.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm /0111 -exec chmod 0755 {} +
find "$root" -type f ! -perm /0111 -exec chmod 0644 {} +
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

deb="$OUT/${PKG}_${version}_${arch}.deb"
# A test package is unpacked once and thrown away: fast compression keeps
# the test short (xz takes some 15 s for a sanitizer build's binary). xz runs
# on one thread, since its output depends on how many it uses.
compression=(-Zxz --threads-max=1)
if [ "$test_build" -eq 1 ]; then compression=(-Zgzip -z1); fi
dpkg-deb --root-owner-group "${compression[@]}" --build "$root" "$deb" >/dev/null
echo "$deb"

#!/bin/bash
# Builds the release package a second time, from a copy of the source tree
# at another path and without the compiler cache, and compares it byte for
# byte with the package of RELEASE_BUILD_DIR:
#
#   tests/package/reproducible.sh RELEASE_BUILD_DIR RELEASE_DEB
#
# The copy is a local clone of the same commit with the working tree's
# uncommitted changes applied, so a modified tree is compared with itself.
# It is configured with the release settings of RELEASE_BUILD_DIR and built
# with JOBS jobs (nproc by default). On a difference it names the files that
# differ.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 RELEASE_BUILD_DIR RELEASE_DEB" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
DEB="$(realpath "$2")"
JOBS="${JOBS:-$(nproc)}"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n1
}
[ "$(cache_value CMAKE_BUILD_TYPE)" = Release ] || fail "$BUILD is no Release build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Another name and depth for both the source and the build tree.
src="$work/elsewhere/quorvel-agent-source"
mkdir -p "$work/elsewhere"
git clone --quiet --shared --no-checkout "$ROOT" "$src"
git -C "$src" checkout --quiet --detach "$(git -C "$ROOT" rev-parse HEAD)"
git -C "$ROOT" diff --binary HEAD > "$work/changes.diff"
if [ -s "$work/changes.diff" ]; then
  git -C "$src" apply "$work/changes.diff"
fi

# The settings that shape the program, taken from the first build.
settings=(-DCMAKE_BUILD_TYPE=Release)
for name in QUORVEL_BUILD_TESTS QUORVEL_BUILD_BENCH QUORVEL_EMBED_BUILD_TIME QUORVEL_FIXED_VERSION; do
  settings+=("-D$name=$(cache_value "$name")")
done
other="$src/out/pkg"
start=$SECONDS
env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
  cmake -S "$src" -B "$other" -G Ninja "${settings[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the second build"; }
CCACHE_DISABLE=1 ninja -C "$other" -j "$JOBS" quorvel-agent >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "the second build"; }
second="$("$src/packaging/build-deb.sh" "$other" "$work/deb")"
echo "second build from $src: $((SECONDS - start)) s"

if ! cmp -s "$DEB" "$second"; then
  mkdir "$work/a" "$work/b"
  dpkg-deb -R "$DEB" "$work/a"
  dpkg-deb -R "$second" "$work/b"
  diff -rq "$work/a" "$work/b" | sed "s|$work/||g" >&2 || true
  fail "two builds of one commit gave different packages: $(basename "$DEB") and $second"
fi
echo "ok: two builds of one commit, in $BUILD and $other, give the same package ($(sha256sum < "$DEB" | cut -c1-16))"

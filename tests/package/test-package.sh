#!/bin/bash
# Builds the Debian package from an existing build directory and checks it:
# its files and control data, its version, lintian (no error, no warning),
# the hardening of the binary (hardening-check), that no build path is in it
# and that packing it again gives the same bytes, the systemd unit
# (systemd-analyze verify, and an exposure rating below 2.0 from
# systemd-analyze security), and a whole install / upgrade / remove / purge
# cycle in a throw-away root.
#
#   tests/package/test-package.sh BUILD_DIR [RELEASE_BUILD_DIR]
#
# BUILD_DIR is a test build (sanitizers, the test PKI), packaged with
# --test-build. RELEASE_BUILD_DIR, a Release build of the commit (configured
# as docs/operating.md says), gives the package as shipped: it gets the
# same checks of the package, the full hardening, and is built a second time
# from a copy of the source tree elsewhere, without the compiler cache, which
# must give the same bytes (tests/package/reproducible.sh).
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

if [ "$#" -ne 1 ] && [ "$#" -ne 2 ]; then
  echo "usage: $0 BUILD_DIR [RELEASE_BUILD_DIR]" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
RELEASE_BUILD=""
if [ "$#" -eq 2 ]; then RELEASE_BUILD="$(cd "$2" && pwd)"; fi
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

# --- The version ---------------------------------------------------------------
# A package of a later commit must be newer to dpkg, so that installing a
# rebuild upgrades; a release is its bare version.
version_of() { "$ROOT/packaging/deb-version.sh" "$@"; }
rev_a=c93310d5e1f0aa00000000000000000000000000
rev_b=0a1b2c3d00000000000000000000000000000000 # sorts before rev_a
t=1799056076                                 # 2027-01-04 09:47:56 UTC
[ "$(version_of 0.1.0 $rev_a $t false false)" = 0.1.0+git20270104.094756.c93310d ] ||
  fail "snapshot version: $(version_of 0.1.0 $rev_a $t false false)"
[ "$(version_of 0.1.0 $rev_a $t false true)" = 0.1.0 ] || fail "release version: $(version_of 0.1.0 $rev_a $t false true)"
[ "$(version_of 0.1.0 "" "" false false)" = 0.1.0 ] || fail "version outside a checkout"
# Each is newer than the one before it.
ordered=(
  "0.1.0 $rev_a $t false true"          # the release
  "0.1.0 $rev_a $t true true"           # the release's tree with changes
  "0.1.0 $rev_b $((t + 60)) false false" # a commit a minute later, smaller hash
  "0.1.0 $rev_a $((t + 61)) false false" # a second later
  "0.1.0 $rev_a $((t + 61)) true false"  # that commit with changes
  "0.1.0 $rev_b $((t + 86400)) false false" # the next day
  "0.2.0 $rev_b $((t + 86400)) false true"  # the next release
)
previous=""
for args in "${ordered[@]}"; do
  # shellcheck disable=SC2086
  v="$(version_of $args)"
  if [ -n "$previous" ]; then
    dpkg --compare-versions "$v" gt "$previous" || fail "$v is not newer than $previous"
  fi
  previous=$v
done
pass "versions name the commit and a later commit is newer ($previous last)"

# A new commit reconfigures the build on its next run, so that a rebuild
# embeds, and its package names, the new commit; also in a git worktree,
# whose HEAD and index lie outside the source tree.
repo="$work/follow/repo"
git clone --quiet --shared --no-checkout "$ROOT" "$repo"
git -C "$repo" worktree add --quiet -b follow-test "$work/follow/tree" HEAD
tree="$work/follow/tree"
cmake -S "$tree" -B "$tree/b" -G Ninja -DQUORVEL_BUILD_TESTS=OFF >/dev/null
for step in commit checkout; do
  if [ "$step" = commit ]; then
    git -C "$tree" -c user.name=test -c user.email=test@example.invalid commit --quiet --allow-empty -m later
  else
    git -C "$tree" checkout --quiet --detach HEAD~1
  fi
  ninja -C "$tree/b" build.ninja >/dev/null
  grep -qxF "revision=$(git -C "$tree" rev-parse HEAD)" "$tree/b/package-source.txt" ||
    fail "after a $step the build still names $(sed -n 's/^revision=//p' "$tree/b/package-source.txt")"
done
pass "a commit or a checkout reconfigures the build (in a git worktree)"

# --- Checks of a package as built ---------------------------------------------
# check_package DEB BUILD_DIR PATH_CHECK HARDENING_CHECK_OPTIONS...
# PATH_CHECK "paths" fails the package when a file holds the path of the
# source or the build tree.
check_package() {
  local deb=$1 build=$2 path_check=$3
  shift 3
  local contents
  contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for path in ./usr/bin/quorvel-agent ./lib/systemd/system/quorvel-agent.service \
    ./etc/default/quorvel-agent ./usr/share/man/man8/quorvel-agent.8.gz \
    ./usr/share/doc/quorvel-agent/operating.md.gz ./usr/share/doc/quorvel-agent/README \
    ./usr/share/doc/quorvel-agent/copyright ./usr/share/doc/quorvel-agent/changelog.gz; do
    grep -qxF "$path" <<<"$contents" || fail "$(basename "$deb") lacks $path"
  done

  # The version names the commit the build was configured from.
  local project rev epoch expected
  project="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
  rev="$(git -C "$ROOT" rev-parse HEAD)"
  epoch="$(git -C "$ROOT" show -s --format=%ct HEAD)"
  expected="$project+git$(date -u -d "@$epoch" +%Y%m%d.%H%M%S).${rev:0:7}"
  local actual
  actual="$(dpkg-deb -f "$deb" Version)"
  [[ "$actual" == "$expected"* ]] || fail "version $actual does not name the commit ($expected)"

  local x="$work/extract"
  rm -rf "$x" && mkdir "$x"
  dpkg-deb -x "$deb" "$x"
  # Documentation over 4 KiB is compressed; the README is the package's own.
  local big
  big="$(find "$x/usr/share/doc" -type f ! -name '*.gz' ! -name copyright -size +4k)"
  [ -z "$big" ] || fail "uncompressed documentation over 4 KiB: $big"
  cmp -s "$x/usr/share/doc/quorvel-agent/README" "$ROOT/packaging/README" ||
    fail "the README shipped is not packaging/README"
  # No path of the build machine is in any file.
  if [ "$path_check" = paths ]; then
    local leaks
    leaks="$(grep -rlF -e "$ROOT" -e "$build" "$x" || true)"
    [ -z "$leaks" ] || fail "build paths in $(basename "$deb"): ${leaks//$x/}"
  fi

  if command -v hardening-check >/dev/null 2>&1; then
    hardening-check "$@" "$x/usr/bin/quorvel-agent" >"$work/hardening" 2>&1 ||
      fail "hardening-check $*: $(cat "$work/hardening")"
  else
    echo "SKIP: hardening-check is not installed (package devscripts)"
  fi
  if command -v lintian >/dev/null 2>&1; then
    # lintian warns on stderr that it runs as root; its findings are on stdout.
    lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>/dev/null ||
      fail "lintian: $(cat "$work/lintian")"
    echo "lintian: no error or warning; info: $(sed -n 's/^I: [^ ]* \([^ ]*\).*/\1/p' "$work/lintian" | tr '\n' ' ')"
  else
    echo "SKIP: lintian is not installed"
  fi
  pass "$(basename "$deb"): files, version, documentation, $([ "$path_check" = paths ] && echo "no build paths" || echo "build paths not checked"), hardening-check $*, lintian"
}

# --- The test package -----------------------------------------------------
deb="$("$ROOT/packaging/build-deb.sh" --test-build "$BUILD" "$work/out")"
echo "package: $(basename "$deb")"
# The sanitizers do without fortified functions (cmake/hardening.cmake);
# control-flow protection is beyond Debian 12's start files. GCC 12 writes
# the sanitizers' source locations with the full path, whatever
# -ffile-prefix-map says, so only the release package is free of paths.
check_package "$deb" "$BUILD" keep-paths --nocfprotection --nofortify

# Packing twice gives the same bytes: the second time from a copy of the
# packaged sources whose files are group-writable and date from 2001, with
# another umask, time zone, locale and output directory. Both take a time
# stamp later than every file, so that no file keeps the time it was
# written at by dpkg-deb clamping it.
stamp=$(($(date +%s) + 86400))
first="$(SOURCE_DATE_EPOCH=$stamp "$ROOT/packaging/build-deb.sh" --test-build "$BUILD" "$work/first")"
copy="$work/copy"
mkdir -p "$copy/docs" "$copy/data"
cp -r "$ROOT/packaging" "$copy/"
cp "$ROOT/docs/operating.md" "$copy/docs/"
cp "$ROOT/data/monitor-api-ca.pem" "$copy/data/"
chmod -R g+w "$copy"
find "$copy" -exec touch --date=@1000000000 {} +
again="$(umask 0002 && SOURCE_DATE_EPOCH=$stamp TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 TMPDIR="$work" \
  "$copy/packaging/build-deb.sh" --test-build "$BUILD" "$work/again")"
if ! cmp -s "$first" "$again"; then
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$again") >&2 || true
  fail "packing the same build twice gave different packages"
fi
pass "packing the same build twice gives the same bytes"

if [ -n "$RELEASE_BUILD" ]; then
  release_deb="$("$ROOT/packaging/build-deb.sh" "$RELEASE_BUILD" "$work/release")"
  echo "release package: $(basename "$release_deb")"
  check_package "$release_deb" "$RELEASE_BUILD" paths --nocfprotection
  "$ROOT/tests/package/reproducible.sh" "$RELEASE_BUILD" "$release_deb"
fi

# --- Ownership, dependencies and conffiles -------------------------------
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
    HOME=/root LANG=C.UTF-8 /bin/bash /tmp/in-root.sh /tmp/pkg.deb /tmp/files "$2" "$3"
' package-root "$work" "$ROOT" "${QUORVEL_TEST_PKI:-$ROOT/build/test-pki}"
echo "package tests passed"

#!/bin/sh
# Prints the Debian package version of a build:
#
#   packaging/deb-version.sh PROJECT_VERSION REVISION COMMIT_EPOCH MODIFIED RELEASE
#
# PROJECT_VERSION is the project's version (the last release), REVISION the
# full commit hash the build was configured from (empty outside a git
# checkout), COMMIT_EPOCH its commit time in seconds since 1970, MODIFIED
# "true" when the working tree had uncommitted changes, RELEASE "true" when
# the commit carries the release tag v<PROJECT_VERSION>.
#
# A release is its version, 0.1.0. Any other commit comes after it (so the
# project's version is raised in the release commit itself, the one tagged):
# 0.1.0+git20270104.093512.c93310d, the commit time in UTC and the short hash,
# so that a package of a later commit is newer to dpkg and apt installs it
# over an older one. The time of day is part of it because two commits of one
# day would otherwise be ordered by their hashes. Uncommitted changes add
# ".modified": such a build is newer than its commit's, but no commit names it.
# A build outside a checkout has nothing to name: it is the project's version.
set -eu

if [ "$#" -ne 5 ]; then
  echo "usage: $0 PROJECT_VERSION REVISION COMMIT_EPOCH MODIFIED RELEASE" >&2
  exit 2
fi
project=$1 revision=$2 epoch=$3 modified=$4 release=$5

if [ -z "$revision" ] || { [ "$release" = true ] && [ "$modified" != true ]; }; then
  echo "$project"
  exit 0
fi
case "$epoch" in
  '' | *[!0-9]*)
    echo "deb-version: commit time '$epoch' is no number of seconds" >&2
    exit 1
    ;;
esac
version="$project+git$(date -u -d "@$epoch" +%Y%m%d.%H%M%S).$(printf '%.7s' "$revision")"
if [ "$modified" = true ]; then version="$version.modified"; fi
echo "$version"

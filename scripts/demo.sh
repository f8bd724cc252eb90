#!/bin/bash
# Builds the agent and runs its main job. Run as root on Debian 12.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/release quorvel-agent
build/release/quorvel-agent --help || true
build/release/quorvel-agent version

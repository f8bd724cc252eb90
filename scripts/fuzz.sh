#!/bin/bash
# Builds the libFuzzer targets (fuzz/) with clang into build/fuzz and fuzzes
# each one for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target, 60 by default; TARGETs are names of fuzz/corpus/*
# (all of them by default). Each run starts from the seed corpus in
# fuzz/corpus/NAME, which is only read; what the fuzzer adds is kept in
# build/fuzz/corpus/NAME for the next run. A finding (crash, sanitizer
# report, broken invariant) stops the script and leaves the input in
# build/fuzz/findings/NAME/; once the fault is mended, copy that input into
# fuzz/corpus/NAME/ and the ordinary test build replays it from then on.
# JOBS limits the build's parallelism (default: all processors).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

SECONDS_EACH="${1:-60}"
[ $# -gt 0 ] && shift
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -lt 1 ]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$t" ]; then
    echo "fuzz.sh: no target $t (no fuzz/corpus/$t)" >&2
    exit 2
  fi
done

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQUORVEL_BUILD_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/fuzz -j "$JOBS" "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  echo "== fuzzing $t for ${SECONDS_EACH}s"
  "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$t/" \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t"
done
echo "fuzzing found nothing"

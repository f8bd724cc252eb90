#!/bin/bash
# Checks the layout of the C++ sources against .clang-format (clang-format
# 14): every *.cpp, *.h and *.cpp.in file under src/, tests/, fuzz/ and
# bench/ that git knows, except the files listed in .clang-format-exclude
# (written before the style was fixed). Prints the files that differ and
# fails; `scripts/check-format.sh --fix` rewrites them instead.
#
# New files are checked from the start: run the --fix form (or
# clang-format-14 -i FILE) before committing. An excluded file that is
# formatted can leave the list.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
FORMAT="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$FORMAT" >/dev/null; then
  echo "check-format: $FORMAT not found (Debian: clang-format-14)" >&2
  exit 2
fi

mapfile -t excluded < <(grep -v -e '^#' -e '^$' .clang-format-exclude)
for f in "${excluded[@]}"; do
  [ -e "$f" ] || echo "check-format: note: $f in .clang-format-exclude no longer exists" >&2
done
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'src/*.cpp.in' 'tests/*.cpp' 'tests/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' | grep -v -x -F -f <(printf '%s\n' "${excluded[@]}"))

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$FORMAT" -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$FORMAT" --dry-run --Werror 2>/tmp/check-format.$$; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' /tmp/check-format.$$ | cut -d: -f1 | sort -u | sed 's/^/check-format: differs: /' >&2
  rm -f /tmp/check-format.$$
  echo "check-format: run scripts/check-format.sh --fix (or list the file in .clang-format-exclude)" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: ${#files[@]} files match .clang-format"

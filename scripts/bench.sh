#!/usr/bin/env bash
# Builds without sanitizers and runs every benchmark program in bench/.
#   scripts/bench.sh [benchmark-filter-regex]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build-bench}
"$src/scripts/build.sh"
for b in "$VR_BUILD_DIR"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_filter="${1:-.}"
done

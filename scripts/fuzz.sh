#!/usr/bin/env bash
# Explores every fuzz target with libFuzzer under ASan and UBSan.
#   scripts/fuzz.sh [seconds-per-target] [fuzz_target ...]
# Builds tests/fuzz/fuzz_*.cpp with clang into build-fuzz/ (or
# $VR_FUZZ_BUILD_DIR), runs each target for the given time (default 60)
# growing a work corpus kept in the build directory, then merges the inputs
# that add coverage into tests/fuzz/corpus/<target>/, which CI replays.
# A finding (crash, leak, timeout, out of memory) is saved under
# <build>/fuzz-artifacts/<target>/ and makes the script exit 1 after the
# other targets ran. Nothing here needs root or touches the network.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${VR_FUZZ_BUILD_DIR:-$src/build-fuzz}
secs=${1:-60}
[[ $secs =~ ^[0-9]+$ && $secs -gt 0 ]] || { echo "usage: $0 [seconds-per-target] [fuzz_target ...]" >&2; exit 2; }
shift || true

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: run scripts/install-deps.sh" >&2
  exit 2
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$src"/tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
      -DVR_LIBFUZZER=ON -DVR_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  bin=$build/tests/$t
  seed=$src/tests/fuzz/corpus/$t
  work=$build/fuzz-work/$t
  art=$build/fuzz-artifacts/$t
  mkdir -p "$seed" "$work" "$art"
  log=$build/fuzz-work/$t.log
  echo "== $t: ${secs}s"
  # New inputs land in the first directory (work); the seeds are read only.
  # The targets' own standard output (log lines) is closed.
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
       -artifact_prefix="$art/" "$work" "$seed" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | sed 's/^/   /' || true
    # Inputs per second over the whole run (the target's speed under the sanitizers).
    awk -v s="$secs" '/^stat::number_of_executed_units/ {printf "   inputs/s: %d\n", $2 / s}' "$log" || true
  else
    echo "   FINDING in $t (log: $log, inputs: $art/)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 | sed 's/^/   /' || true
    failed+=("$t")
  fi
  # Only inputs that reach new code join the committed corpus (edges, not
  # hit counts, keep it small); the findings stay out of it.
  before=$(find "$seed" -type f | wc -l)
  "$bin" -merge=1 -use_counters=0 -close_fd_mask=1 "$seed" "$work" >"$log.merge" 2>&1 ||
    { echo "   merge failed (log: $log.merge)"; failed+=("$t"); continue; }
  after=$(find "$seed" -type f | wc -l)
  echo "   corpus $before -> $after files, $(cat "$seed"/* | wc -c) bytes"
done

if ((${#failed[@]})); then
  echo "findings or failures: ${failed[*]}"
  exit 1
fi
echo "no findings"

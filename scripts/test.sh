#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, builds once
# with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test
# (unit, fuzz replay, and the system tests on isolated hosts) with CTest.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
"$src/scripts/install-deps.sh"
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build-test}
"$src/scripts/build.sh" --sanitize
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$VR_BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"

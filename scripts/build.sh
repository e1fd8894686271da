#!/usr/bin/env bash
# Configures and builds into build/ (or $VR_BUILD_DIR).
#   scripts/build.sh            release build with debug info
#   scripts/build.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${VR_BUILD_DIR:-$src/build}
sanitize=OFF
[[ ${1:-} == --sanitize ]] && sanitize=ON
cmake -S "$src" -B "$build" -DVR_SANITIZE=$sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

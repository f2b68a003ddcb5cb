#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the 32-bit (-m32) build. Build trees go to build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows

jobs=$(nproc)
stage() {
  local name=$1; shift
  echo "=== $name build" >&2
  cmake -S . -B "build/$name" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest --output-on-failure -j "$jobs")
}

stage normal
stage sanitize -DPELMOT_SANITIZE=ON -DPELMOT_BENCH=OFF
stage m32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-m32.cmake -DPELMOT_TOOLS=OFF -DPELMOT_LV2=OFF -DPELMOT_BENCH=OFF

#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit (-m32) build, and a clang sanitizer build that also runs
# each fuzz target for a minute. The normal and 32-bit builds also build the 32-bit Windows DLLs
# and test them under wine against their own Linux plug-ins. The web stage builds the page with
# emscripten and tests it in headless Chromium against the normal build's pelmot-render. Build
# trees go to build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows --web

jobs=$(nproc)
stage() {
  local name=$1; shift
  echo "=== $name build" >&2
  cmake -S . -B "build/$name" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest --output-on-failure -j "$jobs")
}

stage normal

echo "=== web build and browser test" >&2
JOBS=$jobs bash scripts/web.sh --build-only
(cd web && npm ci --no-audit --no-fund --loglevel=error)
PELMOT_RENDER=build/normal/tools/render/pelmot-render node --test web/test/

stage sanitize -DPELMOT_SANITIZE=ON -DPELMOT_BENCH=OFF -DPELMOT_WINDOWS=OFF
stage m32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-m32.cmake -DPELMOT_TOOLS=OFF -DPELMOT_LV2=OFF -DPELMOT_BENCH=OFF
stage fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPELMOT_FUZZ=ON -DPELMOT_TESTS=OFF -DPELMOT_TOOLS=OFF -DPELMOT_LV2=OFF -DPELMOT_BENCH=OFF -DPELMOT_WINDOWS=OFF

#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit (-m32) build, and a clang sanitizer build that also runs
# each fuzz target for a minute. The normal and 32-bit builds also build the 32-bit Windows DLLs
# and test them under wine against their own Linux plug-ins. The web stage builds the page with
# emscripten and tests it in headless Chromium against the normal build's pelmot-render. The
# release stage builds the Debian packages (amd64 and arm64) and the Windows zip
# (scripts/release.sh), checks them without installing anything system-wide
# (tests/release/check_release.sh), makes release.sh fail on full disks and odd folders
# (check_failures.sh), and builds them again from a clone under another umask and time zone for
# the same bytes (check_reproducible.sh). The arm64 stage
# cross-builds for 64-bit ARM, runs its tests under qemu on a Cortex-A72 and compares its outputs
# with the normal build's, bit for bit (tests/arm64/compare_x86.sh). Build trees go to
# build/<stage>, each configured by the preset of its name (CMakePresets.json); the normal and
# 32-bit presets ask for the Windows DLLs, so a missing cross tool or wine fails the configure.
# JOBS=N builds and tests N at a time (default: every core).
#   scripts/test.sh              every stage
#   scripts/test.sh STAGE...     only these: normal, web, sanitize, m32, arm64, fuzz, release
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
only=("$@")
selected() { [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }
setup=(--release --web)
if selected arm64 || selected release; then setup+=(--arm64); fi
bash scripts/setup.sh "${setup[@]}"
# A stage is the preset of its name in CMakePresets.json, built in build/<stage>.
stage() {
  local name=$1
  selected "$name" || return 0
  echo "=== $name build" >&2
  cmake --preset "$name"
  cmake --build --preset "$name" -j "$jobs"
  ctest --preset "$name" -j "$jobs"
}

if selected normal; then
  echo "=== format check" >&2
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
fi
stage normal

if selected web; then
  echo "=== web build and browser test" >&2
  JOBS=$jobs bash scripts/web.sh --build-only
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  PELMOT_RENDER=build/normal/tools/render/pelmot-render node --test web/test/
fi

stage sanitize
stage m32

# Its test preset leaves out what emulation cannot run: the real-time tests' system-call filter,
# which qemu does not hand to the kernel; lv2apply and jalv, x86 programs that cannot load an arm64
# module; the validator's hostile-library table, where under qemu a daemon that CreateMachine starts
# goes unseen and a store past the block is not told from a load (the validator reads that from
# x86's page-fault error code alone); the one-path delay programs, each of which runs the same portable loop here; and the
# benchmarks' smoke pass, which takes minutes under qemu: a shorter pass shows that they build
# and run for a board (its figures say nothing of a board's speed). The x86 side of the comparison
# comes from the normal build's tree.
if selected arm64; then
  stage arm64
  QEMU_CPU=cortex-a72 build/arm64/bench/pelmot_bench --benchmark_min_time=0.001 '--benchmark_filter=/64$' \
    >build/arm64/bench-smoke.txt 2>&1
  echo "=== arm64 against x86" >&2
  cmake --preset normal >/dev/null
  cmake --build --preset normal -j "$jobs" --target session_linux session_compare pelmot-render \
    pelmot_delay_library pelmot_drive_library
  QEMU_CPU=cortex-a72 bash tests/arm64/compare_x86.sh build/normal build/arm64
fi
stage fuzz

# The normal build's Windows tree and wine prefix serve the release too.
if selected release; then
  echo "=== release" >&2
  # Under umask 022 and UTC here, under umask 077 and another time zone in check_reproducible.sh's
  # clone: the same bytes.
  (umask 022 && TZ=UTC PELMOT_RELEASE_WIN32_BUILD=build/normal/win32 bash scripts/release.sh build/release)
  PELMOT_WINEPREFIX=build/normal/tests/windows/wineprefix bash tests/release/check_release.sh build/release
  PELMOT_RELEASE_WIN32_BUILD=build/normal/win32 bash tests/release/check_failures.sh build/release
  JOBS=$jobs bash tests/release/check_reproducible.sh build/release
fi

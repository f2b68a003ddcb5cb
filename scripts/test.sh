#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit (-m32) build, and a clang sanitizer build that also runs
# each fuzz target for a minute. The normal and 32-bit builds also build the 32-bit Windows DLLs
# and test them under wine against their own Linux plug-ins. The web stage builds the page with
# emscripten and tests it in headless Chromium against the normal build's pelmot-render. The
# release stage builds the Debian package and the Windows zip (scripts/release.sh), checks them
# without installing anything system-wide (tests/release/check_release.sh), makes release.sh fail
# on full disks and odd folders (check_failures.sh), and builds them again from two clones under
# another umask and time zone for the same bytes (check_reproducible.sh). Build trees go to
# build/<stage>, each configured by the preset of its name (CMakePresets.json); the normal and
# 32-bit presets ask for the Windows DLLs, so a missing cross tool or wine fails the configure.
# JOBS=N builds and tests N at a time (default: every core).
#   scripts/test.sh              every stage
#   scripts/test.sh STAGE...     only these: normal, web, sanitize, m32, fuzz, release
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --release --web

jobs=${JOBS:-$(nproc)}
only=("$@")
selected() { [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }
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
stage fuzz

# The normal build's Windows tree and wine prefix serve the release too.
if selected release; then
  echo "=== release" >&2
  PELMOT_RELEASE_WIN32_BUILD=build/normal/win32 bash scripts/release.sh build/release
  PELMOT_WINEPREFIX=build/normal/tests/windows/wineprefix bash tests/release/check_release.sh build/release
  PELMOT_RELEASE_WIN32_BUILD=build/normal/win32 bash tests/release/check_failures.sh build/release
  JOBS=$jobs bash tests/release/check_reproducible.sh build/release
fi

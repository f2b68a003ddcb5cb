#!/usr/bin/env bash
# Builds the two 32-bit Windows machine libraries and puts them, with INSTALL.txt, into a
# release folder:
#   scripts/release-windows.sh [folder]        (default: build/release)
# The build tree is build/win32-release, or $PELMOT_RELEASE_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
folder=$(realpath -m "${1:-build/release}")
build=${PELMOT_RELEASE_BUILD:-build/win32-release}
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/windows-i686.cmake >/dev/null
cmake --build "$build"
rm -rf "$folder"
cmake --install "$build" --prefix "$folder" >/dev/null
echo "release-windows.sh: $folder" >&2
ls -l "$folder" >&2

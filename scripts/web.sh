#!/usr/bin/env bash
# Builds the page (web/) with Debian's emscripten into build/web and serves it on
# http://127.0.0.1:${PORT:-8000}/, on the loopback interface only. --build-only stops after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --web

# Debian's emcc runs its JavaScript tools with the system's Node, which finds Debian's node
# modules (acorn) only here.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
emcmake cmake -S . -B build/web -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/web -j "${JOBS:-$(nproc)}"

[ "${1:-}" = --build-only ] && exit 0
echo "serving build/web/page; press Ctrl+C to stop" >&2
exec python3 web/serve.py build/web/page "${PORT:-8000}"

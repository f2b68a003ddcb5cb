#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
#   scripts/setup.sh            what the native build, the tools and the tests need
#   scripts/setup.sh --windows  also the 32-bit Windows cross build and wine to test it
#   scripts/setup.sh --web      also the page's WebAssembly build and the browser for its test
#   scripts/setup.sh --release  also what scripts/release.sh and its checks need (with --windows)
set -euo pipefail

native=(
  build-essential cmake ninja-build pkg-config
  g++-multilib                       # the -m32 build of the plug-ins and their tests
  googletest libbenchmark-dev        # tests (built from source, so -m32 works too) and benchmarks
  clang libclang-rt-dev              # libFuzzer targets
  libcli11-dev libsndfile1-dev       # pelmot-render
  lv2-dev liblilv-dev lilv-utils     # the LV2 bundle and its tests
  sordi jalv jackd2                  # the bundle against the LV2 schemas, and in a real host on JACK
  binutils                           # readelf, for the export checks
  clang-format                       # the style check of the C++ sources (.clang-format)
  python3                            # parses pelmot-render's SVG and JSON in its tests
  scdoc man-db                       # the manual pages, and man to read their examples in the tests
  strace                             # the order of pelmot-render's fsync, link and rename, in its tests
)
release=(
  dpkg-dev lintian                   # the Debian package: dpkg-shlibdeps, dpkg-buildflags, its checks
  zip unzip                          # the Windows zip
  tzdata                             # the release built under another time zone in its checks
)
windows=(
  clang lld llvm                     # clang-cl ABI cross build, lld-link, llvm-dlltool, llvm-readobj
  mingw-w64                          # the position-level test host
  wine wine32:i386
)
web=(
  emscripten node-acorn              # the page's WebAssembly build (Debian's emcc needs acorn)
  chromium                           # the page's browser test (driven by playwright-core from npm)
  python3                            # web/serve.py
)

want=("${native[@]}")
with_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) with_windows=1; want+=("${windows[@]}") ;;
    --web)
      want+=("${web[@]}")
      # npm comes with some Node.js packages and in a package of its own with Debian's.
      command -v npm >/dev/null || want+=(npm)
      ;;
    --release) with_windows=1; want+=("${windows[@]}" "${release[@]}") ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  # dpkg-query reports an architecture-qualified name as installed only with its qualifier.
  if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup.sh: run this script as root (or install them with apt-get) and try again." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ $with_windows -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
echo "setup.sh: installing ${missing[*]}" >&2
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
#   scripts/setup.sh            what the native build, the tools and the tests need
#   scripts/setup.sh --windows  also the 32-bit Windows cross build and wine to test it
#   scripts/setup.sh --web      also the page's WebAssembly build and the browser for its test
#   scripts/setup.sh --release  also what scripts/release.sh and its checks need (with --windows)
#   scripts/setup.sh --arm64    also the AArch64 cross build, its libraries (Debian's multiarch) and
#                               qemu to run its tests, registered for the programs they start
set -euo pipefail

native=(
  build-essential cmake ninja-build pkg-config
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
# The -m32 build, on x86 only. Not the g++-multilib package, which conflicts with every cross
# compiler (the AArch64 one included) over /usr/include/asm; the i386 kernel headers give -m32 its
# own asm folder instead.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  native+=(g++-12-multilib linux-libc-dev:i386)
fi
arm64=(
  g++-aarch64-linux-gnu              # cmake/aarch64-linux-gnu.cmake
  qemu-user qemu-user-binfmt         # the tests on an emulated Cortex-A72, and the programs they start
  binfmt-support                     # registers qemu with the kernel where systemd does not run
  libsndfile1-dev:arm64 liblilv-dev:arm64 lv2-dev:arm64   # what the tools, the bundle and their tests link
  libbenchmark-dev:arm64             # the benchmarks, smoke-tested under qemu so that they build for boards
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
with_arm64=0
for arg in "$@"; do
  case "$arg" in
    --windows) with_windows=1; want+=("${windows[@]}") ;;
    --web)
      want+=("${web[@]}")
      # npm comes with some Node.js packages and in a package of its own with Debian's.
      command -v npm >/dev/null || want+=(npm)
      ;;
    --release) with_windows=1; want+=("${windows[@]}" "${release[@]}") ;;
    --arm64) with_arm64=1; want+=("${arm64[@]}") ;;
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

# qemu runs an AArch64 program that a test starts only if the kernel knows to hand such files to
# it. The registration is the running kernel's, so it is checked every time, packages or not.
binfmt=/proc/sys/fs/binfmt_misc
register_qemu() {
  [ $with_arm64 -eq 1 ] || return 0
  grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: qemu-aarch64 is not registered with the kernel (binfmt_misc); run this script as root." >&2
    exit 1
  fi
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
  update-binfmts --enable qemu-aarch64
  if ! grep -qx enabled "$binfmt/qemu-aarch64"; then
    echo "setup.sh: could not register qemu-aarch64 with the kernel" >&2
    exit 1
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  register_qemu
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup.sh: run this script as root (or install them with apt-get) and try again." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# A foreign architecture only adds package lists: the installed packages of the others stay.
for arch in i386 arm64; do
  case $arch in
    i386) [ $with_windows -eq 1 ] || [ "$(dpkg --print-architecture)" = amd64 ] || continue ;;
    arm64) [ $with_arm64 -eq 1 ] || continue ;;
  esac
  dpkg --print-foreign-architectures | grep -qx $arch || dpkg --add-architecture $arch
done
echo "setup.sh: installing ${missing[*]}" >&2
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
register_qemu

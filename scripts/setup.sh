#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
#   scripts/setup.sh            what the native build, the tools and the tests need
#   scripts/setup.sh --windows  also the 32-bit Windows cross build and wine to test it
#   scripts/setup.sh --release  also what scripts/release.sh and its checks need (with --windows)
set -euo pipefail

native=(
  build-essential cmake ninja-build pkg-config
  g++-multilib                       # the -m32 build of the plug-ins and their tests
  googletest libbenchmark-dev        # tests (built from source, so -m32 works too) and benchmarks
  clang libclang-rt-dev              # libFuzzer targets
  libcli11-dev libsndfile1-dev       # pelmot-render
  lv2-dev liblilv-dev lilv-utils     # the LV2 bundle and its tests
  binutils                           # readelf, for the export checks
  scdoc                              # the manual pages
)
release=(
  dpkg-dev lintian                   # the Debian package: dpkg-shlibdeps, dpkg-buildflags, its checks
  zip unzip                          # the Windows zip
)
windows=(
  clang lld llvm                     # clang-cl ABI cross build, lld-link, llvm-dlltool, llvm-readobj
  mingw-w64                          # the position-level test host
  wine wine32:i386
)

want=("${native[@]}")
with_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) with_windows=1; want+=("${windows[@]}") ;;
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

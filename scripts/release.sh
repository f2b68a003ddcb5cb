#!/usr/bin/env bash
# Builds the releases into a folder:
#   scripts/release.sh [FOLDER]        (default: build/release)
#   pelmot_<version>_amd64.deb            the LV2 bundle, the machines, the tools and their pages
#   pelmot-<version>-windows-x86.zip      the two DLLs, INSTALL.txt and pelmot-validate.exe
# The build trees are build/release-linux and build/release-win32, or $PELMOT_RELEASE_LINUX_BUILD
# and $PELMOT_RELEASE_WIN32_BUILD (a Windows build tree made by the normal build can be reused).
# FOLDER must be missing, empty, or one this script made: nothing else in it is ever removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --release

folder=$(realpath -m "${1:-build/release}")
linux=${PELMOT_RELEASE_LINUX_BUILD:-build/release-linux}
win32=${PELMOT_RELEASE_WIN32_BUILD:-build/release-win32}
marker="$folder/.pelmot-release"
jobs=${JOBS:-$(nproc)}

if [ -e "$folder" ] && [ ! -d "$folder" ]; then
  echo "release.sh: $folder is not a folder" >&2; exit 2
fi
if [ -d "$folder" ] && [ -n "$(ls -A "$folder")" ] && [ ! -f "$marker" ]; then
  echo "release.sh: $folder is not empty and was not made by release.sh; name a new or empty folder" >&2
  exit 2
fi
mkdir -p "$folder"

# The changelog's date stands for the release everywhere a date is written (the manual pages,
# the zip's entries), so that the same tree gives the same artefacts.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l package/changelog -STimestamp)
export SOURCE_DATE_EPOCH
version=$(dpkg-parsechangelog -l package/changelog -SVersion)

# --- The Debian package: Debian's hardening flags on the project's own build type, and Debian's
# strip.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      "-DCMAKE_STRIP=$PWD/package/strip.sh" -DPELMOT_PACKAGE=ON -DPELMOT_TESTS=OFF -DPELMOT_BENCH=OFF -DPELMOT_WINDOWS=OFF \
      "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
      "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
      "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
      "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
      "-DCMAKE_MODULE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$linux" -j "$jobs"
deb_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
if [ "$deb_version" != "$version" ]; then
  echo "release.sh: the project's version $deb_version is not the changelog's $version" >&2; exit 1
fi
rm -f "$linux/package/pelmot_"*.deb
(cd "$linux" && cpack -G DEB >/dev/null)
deb=pelmot_${version}_amd64.deb

# --- The Windows zip: a folder of its own inside it.
cmake -S . -B "$win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/windows-i686.cmake"
cmake --build "$win32" -j "$jobs"
zip=pelmot-${version}-windows-x86.zip
stage="$win32/release"
rm -rf "$stage"  # inside the build tree, made here
cmake --install "$win32" --prefix "$stage/pelmot-${version}-windows-x86" >/dev/null
# Windows line ends, for any editor there.
sed -i 's/$/\r/' "$stage/pelmot-${version}-windows-x86/INSTALL.txt"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage" && find "pelmot-${version}-windows-x86" | LC_ALL=C sort | zip -X -q -@ "$zip")

# --- Into the folder: the artefacts of an earlier run go, each new one appears complete.
if [ -f "$marker" ]; then
  while IFS= read -r old; do
    case "$old" in */*|""|.*) continue ;; esac
    [ -f "$folder/$old" ] && [ ! -L "$folder/$old" ] && rm -f "$folder/$old"
  done <"$marker"
fi
# An interrupted copy leaves no half file behind.
trap 'rm -f "$marker.new" "$folder/.$deb.new" "$folder/.$zip.new"' EXIT
printf '%s\n' "$deb" "$zip" >"$marker.new" && mv "$marker.new" "$marker"
cp "$linux/package/$deb" "$folder/.$deb.new" && mv "$folder/.$deb.new" "$folder/$deb"
cp "$stage/$zip" "$folder/.$zip.new" && mv "$folder/.$zip.new" "$folder/$zip"
echo "release.sh: $folder" >&2
ls -l "$folder" >&2

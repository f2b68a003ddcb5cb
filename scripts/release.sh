#!/usr/bin/env bash
# Builds the releases into a folder:
#   scripts/release.sh [FOLDER]        (default: the tree's build/release)
#   pelmot_<version>_amd64.deb            the LV2 bundle, the machines, the tools and their pages
#   pelmot_<version>_arm64.deb            the same for 64-bit ARM, cross-built
#   pelmot-<version>-windows-x86.zip      the two DLLs, INSTALL.txt and pelmot-validate.exe
# The build trees are build/release-linux, build/release-arm64 and build/release-win32, or
# $PELMOT_RELEASE_LINUX_BUILD, $PELMOT_RELEASE_ARM64_BUILD and $PELMOT_RELEASE_WIN32_BUILD (a
# Windows build tree made by the normal build can be reused).
# FOLDER must be missing, empty, or one this script made. Its marker file .pelmot-release names
# the files of the last run; only names of the release's own patterns are ever replaced or removed.
# Every new file is complete in FOLDER, under a hidden name, before any old one is replaced, so a
# run that fails (a full disk, a failed build) leaves the previous release as it was.
set -eEuo pipefail
# Failed commands stop the script; say which, once, with its status.
trap 'status=$?; if [ $BASHPID -eq $$ ]; then echo "release.sh: stopped: \"$BASH_COMMAND\" failed with status $status" >&2; fi; exit $status' ERR
die() { echo "release.sh: $*" >&2; exit 1; }
# FOLDER is taken from where the script is started, as any command takes a path.
folder=$(realpath -m -- "${1:-$(dirname "$0")/../build/release}")
cd "$(dirname "$0")/.."
# The same tree gives the same bytes whoever builds it: the modes of every file and folder in the
# package and the zip follow the umask, and the zip's entry times are local times.
umask 022
export TZ=UTC
bash scripts/setup.sh --release --arm64

linux=${PELMOT_RELEASE_LINUX_BUILD:-build/release-linux}
arm64=${PELMOT_RELEASE_ARM64_BUILD:-build/release-arm64}
win32=${PELMOT_RELEASE_WIN32_BUILD:-build/release-win32}
marker="$folder/.pelmot-release"
jobs=${JOBS:-$(nproc)}

# The names this script writes into FOLDER; a marker's other lines are no files of ours.
own_name() {
  [[ $1 =~ ^pelmot_[0-9][A-Za-z0-9.+~]*_[a-z0-9]+\.deb$ || $1 =~ ^pelmot-[0-9][A-Za-z0-9.+~]*-windows-x86\.zip$ ]]
}

if [ -e "$folder" ] && [ ! -d "$folder" ]; then
  echo "release.sh: $folder is not a folder" >&2; exit 2
fi
if [ -d "$folder" ]; then
  listing=$(ls -A "$folder")
  if [ -n "$listing" ] && [ ! -f "$marker" ]; then
    echo "release.sh: $folder is not empty and was not made by release.sh; name a new or empty folder" >&2
    exit 2
  fi
fi
mkdir -p "$folder"

# The changelog's date stands for the release everywhere a date is written (the manual pages,
# the zip's entries), so that the same tree gives the same artefacts.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l package/changelog -STimestamp)
export SOURCE_DATE_EPOCH
version=$(dpkg-parsechangelog -l package/changelog -SVersion)
deb=pelmot_${version}_amd64.deb
deb_arm64=pelmot_${version}_arm64.deb
zip=pelmot-${version}-windows-x86.zip
for name in "$deb" "$deb_arm64" "$zip"; do
  own_name "$name" || die "$name, from the changelog's version $version, is no release name"
  if { [ -e "$folder/$name" ] || [ -L "$folder/$name" ]; } && { [ ! -f "$folder/$name" ] || [ -L "$folder/$name" ]; }; then
    die "$folder/$name is not a regular file; it is not replaced"
  fi
done

# --- The Debian packages: Debian's hardening flags on the project's own build type, and Debian's
# strip. The arm64 package is the same build with the AArch64 toolchain; DEB_HOST_ARCH gives it
# that architecture's flags, and dpkg-shlibdeps (under cpack) the arm64 libraries' dependencies.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# package TREE ARCHITECTURE [CMAKE ARGUMENT...]
package() {
  local tree=$1 architecture=$2 cppflags cflags cxxflags ldflags deb_version
  shift 2
  cppflags=$(DEB_HOST_ARCH=$architecture dpkg-buildflags --get CPPFLAGS)
  cflags=$(DEB_HOST_ARCH=$architecture dpkg-buildflags --get CFLAGS)
  cxxflags=$(DEB_HOST_ARCH=$architecture dpkg-buildflags --get CXXFLAGS)
  ldflags=$(DEB_HOST_ARCH=$architecture dpkg-buildflags --get LDFLAGS)
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        "-DCMAKE_STRIP=$PWD/package/strip.sh" -DPELMOT_PACKAGE=ON -DPELMOT_TESTS=OFF -DPELMOT_BENCH=OFF -DPELMOT_WINDOWS=OFF \
        "-DCMAKE_C_FLAGS=$cflags $cppflags" "-DCMAKE_CXX_FLAGS=$cxxflags $cppflags" \
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
        "$@"
  cmake --build "$tree" -j "$jobs"
  deb_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
  [ "$deb_version" = "$version" ] || die "the project's version $deb_version is not the changelog's $version"
  rm -f "$tree/package/pelmot_"*.deb
  DEB_HOST_ARCH=$architecture cpack -G DEB --config "$tree/CPackConfig.cmake" >/dev/null
  local made="$tree/package/pelmot_${version}_$architecture.deb" unpacked="$tree/package/unpacked" file sections
  [ -f "$made" ] || die "cpack made no $made"
  # cpack goes on when a strip fails, and would ship the debugging symbols.
  rm -rf "$unpacked"  # inside the build tree, made here
  dpkg-deb -x "$made" "$unpacked"
  while IFS= read -r -d '' file; do
    sections=$(LC_ALL=C readelf -S -W "$file" 2>/dev/null || true)  # not ELF: no sections
    if grep -qE ' \.(symtab|debug_info) ' <<<"$sections"; then die "cpack put ${file#"$unpacked"} into $made unstripped"; fi
  done < <(find "$unpacked" -type f -print0)
}
package "$linux" amd64
package "$arm64" arm64 "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/aarch64-linux-gnu.cmake"

# --- The Windows zip: a folder of its own inside it.
cmake -S . -B "$win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/windows-i686.cmake"
cmake --build "$win32" -j "$jobs"
stage="$win32/release"
top="pelmot-${version}-windows-x86"
rm -rf "$stage"  # inside the build tree, made here
cmake --install "$win32" --prefix "$stage/$top" >/dev/null
# Windows line ends, for any editor there.
sed -i 's/$/\r/' "$stage/$top/INSTALL.txt"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
entries=$(cd "$stage" && find "$top" | LC_ALL=C sort)
(cd "$stage" && zip -X -q -@ "$zip" <<<"$entries")
[ -f "$stage/$zip" ] || die "zip made no $stage/$zip"

# --- Into the folder. First every new file, complete and on disk, under a hidden name beside the
# old one; then the marker names old and new; then each is renamed over its old one, and the old
# files of other names go.
built=("$linux/package/$deb" "$stage/$zip" "$arm64/package/$deb_arm64")
names=("$deb" "$zip" "$deb_arm64")
staged=()
cleanup() { rm -f -- "${staged[@]}" "$marker.new"; }
trap cleanup EXIT
for signal in INT TERM HUP QUIT; do
  trap "cleanup; trap - $signal EXIT; kill -s $signal \$\$" "$signal"
done

old=()
if [ -f "$marker" ]; then
  while IFS= read -r name || [ -n "$name" ]; do
    if own_name "$name"; then old+=("$name")
    elif [ -n "$name" ]; then echo "release.sh: note: $marker names \"$name\", which is no release file; it is left alone" >&2
    fi
  done <"$marker"
fi

for i in "${!built[@]}"; do
  new="$folder/.${names[$i]}.new"
  staged+=("$new")
  cp -- "${built[$i]}" "$new"
  # A replaced file keeps its permissions.
  if [ -f "$folder/${names[$i]}" ]; then chmod --reference="$folder/${names[$i]}" -- "$new"; fi
  sync -- "$new"
done

write_marker() {
  printf "%s\n" "$@" | LC_ALL=C sort -u -o "$marker.new"
  sync -- "$marker.new"
  mv -- "$marker.new" "$marker"
}
write_marker "${old[@]}" "${names[@]}"
for i in "${!names[@]}"; do
  mv -- "$folder/.${names[$i]}.new" "$folder/${names[$i]}"
done
for name in "${old[@]}"; do
  case " ${names[*]} " in *" $name "*) continue ;; esac
  if [ -f "$folder/$name" ] && [ ! -L "$folder/$name" ]; then rm -f -- "$folder/$name"; fi
done
write_marker "${names[@]}"
sync -- "$folder"
echo "release.sh: $folder" >&2
ls -l "$folder" >&2

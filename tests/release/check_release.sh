#!/usr/bin/env bash
# Checks the artefacts of scripts/release.sh in FOLDER without installing anything system-wide:
#   tests/release/check_release.sh FOLDER
# For each package, amd64 and arm64 (whose programs run under qemu on a Cortex-A72):
# - lintian passes it with no error and no warning, it names its architecture and provides
#   lv2-plugin;
# - unpacked with dpkg-deb -x into a scratch root it holds exactly the expected files, its programs
#   and libraries are stripped code of its architecture, and the tools run from there with no
#   LD_LIBRARY_PATH and nothing of a build tree: both machines are found, a demo renders,
#   pelmot-validate passes them, lv2ls lists both LV2 plug-ins;
# - installed with dpkg -i into a scratch root with its own dpkg database, it puts exactly those
#   files in place, its installed pelmot-render renders through its installed machines, and purged
#   it leaves nothing behind.
# Both packages list the same files and folders with the same modes and owners, and their installed
# renders are the same float samples. The zip holds exactly the DLLs, INSTALL.txt and
# pelmot-validate.exe, and its validator passes its own DLLs under wine.
# wine runs in $PELMOT_WINEPREFIX (made if missing; default build/release-check/wineprefix).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
folder=$(realpath "${1:?usage: check_release.sh FOLDER}")
version=$(dpkg-parsechangelog -l package/changelog -SVersion)
zip="$folder/pelmot-${version}-windows-x86.zip"
scratch=build/release-check
prefix=$(realpath -m "${PELMOT_WINEPREFIX:-$scratch/wineprefix}")
rm -rf "$scratch"/root-* "$scratch"/dpkg-root-* "$scratch/zip" "$scratch/work"  # this script's own scratch
mkdir -p "$scratch/zip" "$scratch/work"
scratch=$(realpath "$scratch")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*" >&2; }

expected="./usr/bin/pelmot-render
./usr/bin/pelmot-validate
./usr/lib/lv2/pelmot.lv2/brumex-presets.ttl
./usr/lib/lv2/pelmot.lv2/brumex.ttl
./usr/lib/lv2/pelmot.lv2/manifest.ttl
./usr/lib/lv2/pelmot.lv2/pelmot.so
./usr/lib/lv2/pelmot.lv2/tarvel-presets.ttl
./usr/lib/lv2/pelmot.lv2/tarvel.ttl
./usr/lib/pelmot/machines/pelmot Brumex.so
./usr/lib/pelmot/machines/pelmot Tarvel.so
./usr/share/doc/pelmot/changelog.gz
./usr/share/doc/pelmot/copyright
./usr/share/man/man1/pelmot-render.1.gz
./usr/share/man/man1/pelmot-validate.1.gz"
# The package's code, below a root.
binaries() {
  printf '%s\n' "$1/usr/bin/pelmot-render" "$1/usr/bin/pelmot-validate" "$1/usr/lib/lv2/pelmot.lv2/pelmot.so" \
    "$1/usr/lib/pelmot/machines/pelmot Tarvel.so" "$1/usr/lib/pelmot/machines/pelmot Brumex.so"
}
# Each file below a root is code for the package's architecture, as its ELF header says.
code_of_architecture() {
  local root=$1 what=$2 binary machine wrong=0
  while IFS= read -r binary; do
    machine=$(LC_ALL=C readelf -h "$binary" 2>&1 | sed -n 's/^ *Machine: *//p')
    if [ "$machine" != "$elf_machine" ]; then fail "$architecture: $binary is code for \"$machine\""; wrong=1; fi
  done < <(binaries "$root")
  if [ $wrong -eq 0 ]; then pass "$architecture: $what are $elf_machine code"; fi
}

# check_package ARCHITECTURE ELF-MACHINE [EMULATOR...]: the package of that architecture, its
# programs started through EMULATOR (the programs they start reach it through the kernel,
# scripts/setup.sh --arm64, with the core from QEMU_CPU).
check_package() {
  local architecture=$1 elf_machine=$2
  shift 2
  local emulator=("$@")
  local deb="$folder/pelmot_${version}_$architecture.deb"
  local root="$scratch/root-$architecture"
  # run [NAME=VALUE...] PROGRAM [ARGUMENT...]: a program of the package, in the scratch work
  # folder, with nothing from the caller's library path.
  run() {
    local settings=()
    while [[ $1 == *=* ]]; do settings+=("$1"); shift; done
    (cd "$scratch/work" && env -u LD_LIBRARY_PATH QEMU_CPU=cortex-a72 "${settings[@]}" "${emulator[@]}" "$@")
  }
  echo "--- $architecture: lintian" >&2
  if lintian --fail-on error,warning --display-info "$deb"; then pass "$architecture: lintian: no error, no warning"
  else fail "$architecture: lintian"; fi

  if [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ]; then pass "$architecture: the package names its architecture"
  else fail "$architecture: the package's Architecture: $(dpkg-deb -f "$deb" Architecture)"; fi
  if [ "$(dpkg-deb -f "$deb" Provides)" = lv2-plugin ]; then pass "$architecture: the package provides lv2-plugin"; else
    fail "$architecture: the package's Provides: $(dpkg-deb -f "$deb" Provides)"; fi

  echo "--- $architecture: the package's files" >&2
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  local actual
  actual=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
  if [ "$actual" = "$expected" ]; then pass "$architecture: the package holds the expected files"; else
    fail "$architecture: the package's files differ:"; diff <(echo "$expected") <(echo "$actual") >&2 || true
  fi
  code_of_architecture "$root" "the package's programs and libraries"
  # cpack goes on when a strip fails, so the strip is checked on the files themselves.
  local binary sections
  while IFS= read -r binary; do
    sections=$(LC_ALL=C readelf -S -W "$binary" | grep -oE ' \.(symtab|debug_[a-z_]+|comment|note)( |$)' | tr -d ' ' | tr '\n' ' ' || true)
    if [ -n "$sections" ]; then fail "$architecture: $binary is not stripped: $sections"; fi
  done < <(binaries "$root")

  echo "--- $architecture: the tools from the scratch root" >&2
  local machines="$root/usr/lib/pelmot/machines" listed
  while IFS= read -r binary; do
    if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then fail "$architecture: $binary carries a run path"; fi
    # The libraries as the architecture's own dynamic loader finds them.
    if [ ${#emulator[@]} -eq 0 ]; then listed=$(env -u LD_LIBRARY_PATH ldd "$binary" 2>&1) || listed="not found: $listed"
    else listed=$(run /lib/ld-linux-aarch64.so.1 --list "$binary" 2>&1) || listed="not found: $listed"; fi
    if grep -q 'not found' <<<"$listed"; then fail "$architecture: $binary misses a library: $listed"; fi
  done < <(binaries "$root")
  if grep -rlF "$repo" "$root" >&2; then fail "$architecture: files name the source or build tree"
  else pass "$architecture: nothing names the source or build tree"; fi
  # The compiled-in search order: the environment's folders, then the installed folder alone.
  local searched
  searched=$(run PELMOT_PLUGIN_PATH=/nonexistent "$root/usr/bin/pelmot-render" --info -m Nothing 2>&1 || true)
  if grep -qx "searched: /nonexistent /usr/lib/pelmot/machines" <<<"$searched"; then
    pass "$architecture: pelmot-render searches \$PELMOT_PLUGIN_PATH, then /usr/lib/pelmot/machines"
  else fail "$architecture: pelmot-render's search order: $searched"; fi
  if run PELMOT_PLUGIN_PATH="$machines" "$root/usr/bin/pelmot-render" --demo -o "demo-$architecture.wav" -m Brumex -m Tarvel &&
     [ -s "$scratch/work/demo-$architecture.wav" ]; then pass "$architecture: pelmot-render renders the demo through Brumex and Tarvel"
  else fail "$architecture: pelmot-render --demo"; fi
  if run "$root/usr/bin/pelmot-validate" "$machines/pelmot Tarvel.so" "$machines/pelmot Brumex.so" >"$scratch/validate-$architecture.txt"; then
    pass "$architecture: pelmot-validate passes both machines"
  else cat "$scratch/validate-$architecture.txt" >&2; fail "$architecture: pelmot-validate"; fi
  # lv2ls reads the bundle's data only, so the build machine's reads either architecture's.
  local plugins
  plugins=$(cd "$scratch/work" && env LV2_PATH="$root/usr/lib/lv2" lv2ls)
  if [ "$plugins" = $'urn:pelmot:brumex\nurn:pelmot:tarvel' ]; then pass "$architecture: lv2ls lists both plug-ins"; else
    fail "$architecture: lv2ls lists: $plugins"; fi

  echo "--- $architecture: installed into a scratch root and purged" >&2
  local dpkg_root="$scratch/dpkg-root-$architecture"
  mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers"
  touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
  # The scratch database runs on the build machine's architecture; the package's is added to it,
  # as on a machine that installs packages of both.
  local dpkg_scratch=(dpkg "--root=$dpkg_root" --force-depends --force-script-chrootless --log=/dev/null)
  if [ "$architecture" != "$(dpkg --print-architecture)" ]; then "${dpkg_scratch[@]}" --add-architecture "$architecture"; fi
  # The dependencies belong to the system's database, not to this one.
  if "${dpkg_scratch[@]}" -i "$deb" >"$scratch/dpkg-$architecture.log" 2>&1 &&
     [ "$("${dpkg_scratch[@]}" -s pelmot 2>/dev/null | sed -n 's/^Status: //p')" = "install ok installed" ]; then
    pass "$architecture: dpkg -i installs it into the scratch root"
  else cat "$scratch/dpkg-$architecture.log" >&2; fail "$architecture: dpkg -i into the scratch root"; fi
  local installed
  installed=$(cd "$dpkg_root" && find . -path ./var/lib/dpkg -prune -o -type f -print | LC_ALL=C sort)
  if [ "$installed" = "$expected" ]; then pass "$architecture: dpkg installed the expected files"
  else fail "$architecture: dpkg installed other files: $installed"; fi
  code_of_architecture "$dpkg_root" "the installed programs and libraries"
  if run "$dpkg_root/usr/bin/pelmot-render" --plugin-dir "$dpkg_root/usr/lib/pelmot/machines" --demo --tail 2 --format float \
       -o "installed-$architecture.raw" -m Brumex -m Tarvel 2>"$scratch/installed-$architecture.txt" &&
     [ -s "$scratch/work/installed-$architecture.raw" ]; then
    pass "$architecture: the installed pelmot-render renders through the installed machines: $(cat "$scratch/installed-$architecture.txt")"
  else cat "$scratch/installed-$architecture.txt" >&2; fail "$architecture: the installed pelmot-render"; fi
  "${dpkg_scratch[@]}" --purge pelmot >/dev/null 2>&1 || fail "$architecture: dpkg --purge in the scratch root"
  local left
  left=$(cd "$dpkg_root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
  if [ -z "$left" ]; then pass "$architecture: purging the package leaves nothing behind"; else fail "$architecture: left behind: $left"; fi
}
check_package amd64 "Advanced Micro Devices X86-64"
check_package arm64 AArch64 qemu-aarch64 -cpu cortex-a72 -L /

echo "--- the two packages side by side" >&2
# Modes, owners, times and names of every entry; sizes differ with the code, and a multiarch
# folder would be named for its architecture.
layout() {
  dpkg-deb -c "$folder/pelmot_${version}_$1.deb" | awk '{ $3 = ""; print }' | sed -E 's/(x86_64|aarch64)-linux-gnu/ARCH-linux-gnu/g'
}
if diff <(layout amd64) <(layout arm64) >&2; then pass "the arm64 package has the amd64 package's layout: $(layout arm64 | wc -l) entries"
else fail "the two packages' layouts differ"; fi
# Float samples with no header (a WAV file's PEAK chunk holds the time it was written).
if cmp "$scratch/work/installed-amd64.raw" "$scratch/work/installed-arm64.raw" >&2; then
  pass "the installed arm64 and amd64 renders are the same $(($(stat -c %s "$scratch/work/installed-arm64.raw") / 4)) float samples"
else fail "the installed arm64 and amd64 renders differ"; fi

echo "--- the Windows zip" >&2
unzip -q "$zip" -d "$scratch/zip"
top="$scratch/zip/pelmot-${version}-windows-x86"
listed=$(cd "$scratch/zip" && find . -type f | LC_ALL=C sort)
want="./pelmot-${version}-windows-x86/INSTALL.txt
./pelmot-${version}-windows-x86/pelmot Brumex.dll
./pelmot-${version}-windows-x86/pelmot Tarvel.dll
./pelmot-${version}-windows-x86/pelmot-validate.exe"
if [ "$listed" = "$want" ]; then pass "the zip holds the expected files"; else fail "the zip's files: $listed"; fi
# INSTALL.txt names the folder its files are really in, for Windows editors with CR LF line ends.
install_txt="$top/INSTALL.txt"
if grep -qF "folder pelmot-${version}-windows-x86" "$install_txt" && ! grep -q '@' "$install_txt" &&
   [ "$(grep -c $'\r$' "$install_txt")" -eq "$(wc -l <"$install_txt")" ]; then
  pass "INSTALL.txt names the zip's folder pelmot-${version}-windows-x86, with CR LF line ends"
else fail "INSTALL.txt: the zip's folder, a placeholder left, or its line ends"; fi
log="$scratch/wine.log"
if [ ! -f "$prefix/system.reg" ]; then
  tests/windows/wine-run.sh "$prefix" "$log" wineboot -i >/dev/null || fail "making the wine prefix"
fi
if (cd "$top" && "$repo/tests/windows/wine-run.sh" "$prefix" "$log" pelmot-validate.exe "pelmot Tarvel.dll" "pelmot Brumex.dll") >"$scratch/validate-exe.txt" &&
   grep -q "^pelmot-validate: 2 libraries, all passed" "$scratch/validate-exe.txt" && ! grep -q "^FAIL" "$scratch/validate-exe.txt"; then
  pass "the zip's pelmot-validate.exe passes its own DLLs under wine"
else cat "$scratch/validate-exe.txt" >&2; fail "the zip's pelmot-validate.exe"; fi

if [ $failures -ne 0 ]; then echo "check_release.sh: $failures failures" >&2; exit 1; fi
echo "check_release.sh: the releases in $folder are sound" >&2

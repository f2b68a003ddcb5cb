#!/usr/bin/env bash
# Checks the artefacts of scripts/release.sh in FOLDER without installing anything system-wide:
#   tests/release/check_release.sh FOLDER
# - lintian passes the package with no error and no warning, and it provides lv2-plugin;
# - unpacked with dpkg-deb -x into a scratch root it holds exactly the expected files, and the
#   tools run from there with no LD_LIBRARY_PATH and nothing of a build tree: both machines are
#   found, a demo renders, pelmot-validate passes them, lv2ls lists both LV2 plug-ins;
# - installed into a scratch dpkg database and purged, it leaves nothing behind;
# - the zip holds exactly the DLLs, INSTALL.txt and pelmot-validate.exe, and its validator passes
#   its own DLLs under wine.
# wine runs in $PELMOT_WINEPREFIX (made if missing; default build/release-check/wineprefix).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
folder=$(realpath "${1:?usage: check_release.sh FOLDER}")
version=$(dpkg-parsechangelog -l package/changelog -SVersion)
deb="$folder/pelmot_${version}_amd64.deb"
zip="$folder/pelmot-${version}-windows-x86.zip"
scratch=build/release-check
prefix=$(realpath -m "${PELMOT_WINEPREFIX:-$scratch/wineprefix}")
rm -rf "$scratch/root" "$scratch/dpkg-root" "$scratch/zip" "$scratch/work"  # this script's own scratch
mkdir -p "$scratch/root" "$scratch/zip" "$scratch/work"
scratch=$(realpath "$scratch")
root="$scratch/root"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*" >&2; }

echo "--- lintian" >&2
if lintian --fail-on error,warning --display-info "$deb"; then pass "lintian: no error, no warning"; else fail "lintian"; fi

if [ "$(dpkg-deb -f "$deb" Provides)" = lv2-plugin ]; then pass "the package provides lv2-plugin"; else
  fail "the package's Provides: $(dpkg-deb -f "$deb" Provides)"; fi

echo "--- the package's files" >&2
dpkg-deb -x "$deb" "$root"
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
actual=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
if [ "$actual" = "$expected" ]; then pass "the package holds the expected files"; else
  fail "the package's files differ:"; diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

echo "--- the tools from the scratch root" >&2
machines="$root/usr/lib/pelmot/machines"
run() { (cd "$scratch/work" && env -u LD_LIBRARY_PATH "$@"); }
for binary in "$root/usr/bin/pelmot-render" "$root/usr/bin/pelmot-validate" "$root/usr/lib/lv2/pelmot.lv2/pelmot.so" \
              "$machines/pelmot Tarvel.so" "$machines/pelmot Brumex.so"; do
  if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then fail "$binary carries a run path"; fi
  if env -u LD_LIBRARY_PATH ldd "$binary" | grep -q 'not found'; then fail "$binary misses a library"; fi
done
if grep -rlF "$repo" "$root" >&2; then fail "files name the source or build tree"; else pass "nothing names the source or build tree"; fi
# The compiled-in search order: the environment's folders, then the installed folder alone.
searched=$(run env PELMOT_PLUGIN_PATH=/nonexistent "$root/usr/bin/pelmot-render" --info -m Nothing 2>&1 || true)
if grep -qx "searched: /nonexistent /usr/lib/pelmot/machines" <<<"$searched"; then
  pass "pelmot-render searches \$PELMOT_PLUGIN_PATH, then /usr/lib/pelmot/machines"
else fail "pelmot-render's search order: $searched"; fi
if run env PELMOT_PLUGIN_PATH="$machines" "$root/usr/bin/pelmot-render" --demo -o demo.wav -m Brumex -m Tarvel &&
   [ -s "$scratch/work/demo.wav" ]; then pass "pelmot-render renders the demo through Brumex and Tarvel"
else fail "pelmot-render --demo"; fi
if run "$root/usr/bin/pelmot-validate" "$machines/pelmot Tarvel.so" "$machines/pelmot Brumex.so" >"$scratch/validate.txt"; then
  pass "pelmot-validate passes both machines"
else cat "$scratch/validate.txt" >&2; fail "pelmot-validate"; fi
plugins=$(run env LV2_PATH="$root/usr/lib/lv2" lv2ls)
if [ "$plugins" = $'urn:pelmot:brumex\nurn:pelmot:tarvel' ]; then pass "lv2ls lists both plug-ins"; else
  fail "lv2ls lists: $plugins"; fi

echo "--- installed into a scratch dpkg database and purged" >&2
dpkg_root="$scratch/dpkg-root"
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers"
touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
# The dependencies belong to the system's database, not to this one.
dpkg_scratch=(dpkg "--root=$dpkg_root" --force-depends --force-script-chrootless --log=/dev/null)
"${dpkg_scratch[@]}" -i "$deb" >/dev/null 2>&1 || fail "dpkg -i into the scratch root"
installed=$(cd "$dpkg_root" && find . -path ./var/lib/dpkg -prune -o -type f -print | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "dpkg installed other files: $installed"
"${dpkg_scratch[@]}" --purge pelmot >/dev/null 2>&1 || fail "dpkg --purge in the scratch root"
left=$(cd "$dpkg_root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
if [ -z "$left" ]; then pass "purging the package leaves nothing behind"; else fail "left behind: $left"; fi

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

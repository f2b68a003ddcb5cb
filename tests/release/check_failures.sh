#!/usr/bin/env bash
# Runs scripts/release.sh where it must fail or must leave files alone, and checks that a failed run
# says so, exits non-zero and leaves the folder as it was:
#   tests/release/check_failures.sh RELEASE
# RELEASE is a folder that release.sh made from this tree (the sizes of its files set the full
# disks, and a sound run must give the same bytes). The build trees are release.sh's own (set
# $PELMOT_RELEASE_LINUX_BUILD, $PELMOT_RELEASE_ARM64_BUILD and $PELMOT_RELEASE_WIN32_BUILD as for
# that run).
# - a marker that names files of other names: they stay, the old release files go;
# - a release file's name taken by a folder: refused before anything is built;
# - SIGINT, SIGTERM or SIGHUP while the new files are put in place: the old release stays, and the
#   hidden files go;
# - a full disk while the new files are copied in, or while the marker is written: the old release
#   stays as it was, with no hidden file left (a small tmpfs in a private mount namespace; skipped,
#   with the reason, where no such mount can be made).
set -euo pipefail
cd "$(dirname "$0")/../.."
reference=$(realpath "${1:?usage: check_failures.sh RELEASE}")
version=$(dpkg-parsechangelog -l package/changelog -SVersion)
deb=pelmot_${version}_amd64.deb
deb_arm64=pelmot_${version}_arm64.deb
zip=pelmot-${version}-windows-x86.zip
scratch=$(realpath -m build/release-check-failures)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*" >&2; }

# Every name, type, mode and content in a folder, hidden files included.
snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
   find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}
# release.sh into FOLDER; its status, with stderr kept in $scratch/log.
release() {
  local status=0
  bash scripts/release.sh "$1" >/dev/null 2>"$scratch/log" || status=$?
  return $status
}
# An old release that differs from the new one in every byte: its files must survive a failed run.
old_release() {
  local folder=$1
  mkdir -p "$folder"
  head -c "$(stat -c %s "$reference/$deb")" /dev/zero | tr '\0' 'd' >"$folder/$deb"
  head -c "$(stat -c %s "$reference/$zip")" /dev/zero | tr '\0' 'z' >"$folder/$zip"
  head -c "$(stat -c %s "$reference/$deb_arm64")" /dev/zero | tr '\0' 'a' >"$folder/$deb_arm64"
  echo "an older version" >"$folder/pelmot_0.9.0_amd64.deb"
  printf '%s\n' "$deb" "$zip" "$deb_arm64" pelmot_0.9.0_amd64.deb >"$folder/.pelmot-release"
}
# A sound run gives the reference's bytes, removes the older version's file and names its own.
check_sound_run() {
  local folder=$1 what=$2
  if cmp -s "$folder/$deb" "$reference/$deb" && cmp -s "$folder/$zip" "$reference/$zip" &&
     cmp -s "$folder/$deb_arm64" "$reference/$deb_arm64"; then
    pass "$what: the new release is in place"
  else fail "$what: the new files are not the release's"; fi
  if [ -e "$folder/pelmot_0.9.0_amd64.deb" ]; then fail "$what: the older version's file is still there"; fi
  if [ "$(cat "$folder/.pelmot-release")" = "$(printf '%s\n' "$deb" "$zip" "$deb_arm64" | LC_ALL=C sort)" ]; then
    pass "$what: the marker names the new files alone"
  else fail "$what: the marker reads: $(cat "$folder/.pelmot-release")"; fi
  left=$(find "$folder" -name '.*.new')
  if [ -n "$left" ]; then fail "$what: hidden files left: $left"; fi
}

rm -rf "$scratch"  # this script's own scratch
mkdir -p "$scratch"

echo "--- the marker names files that are not the release's" >&2
folder="$scratch/marker"
old_release "$folder"
echo "notes" >"$folder/notes.txt"
echo "outside" >"$scratch/outside.txt"
ln -s notes.txt "$folder/pelmot_0.8.0_amd64.deb"
mkdir "$folder/pelmot_0.7.0_amd64.deb"
printf '%s\n' notes.txt ../outside.txt "$folder/notes.txt" .pelmot-release "" pelmot_0.8.0_amd64.deb \
  pelmot_0.7.0_amd64.deb "pelmot_0.9.0_amd64.deb/../notes.txt" >>"$folder/.pelmot-release"
if release "$folder"; then
  check_sound_run "$folder" "a marker naming other files"
  if [ "$(cat "$folder/notes.txt" 2>/dev/null)" = notes ] && [ "$(cat "$scratch/outside.txt" 2>/dev/null)" = outside ] &&
     [ -L "$folder/pelmot_0.8.0_amd64.deb" ] && [ -d "$folder/pelmot_0.7.0_amd64.deb" ]; then
    pass "files the marker names outside the release's patterns, a link and a folder are left alone"
  else fail "release.sh removed a file that is not a release file"; fi
else cat "$scratch/log" >&2; fail "release.sh into a folder whose marker names other files"; fi

echo "--- a release file's name taken by a folder" >&2
folder="$scratch/taken"
old_release "$folder"
rm "$folder/$zip" && mkdir "$folder/$zip"
before=$(snapshot "$folder")
if release "$folder"; then fail "release.sh replaced a folder named $zip"
elif grep -q "is not a regular file" "$scratch/log" && [ "$(snapshot "$folder")" = "$before" ]; then
  pass "a folder at a release file's name is refused, and nothing changes"
else cat "$scratch/log" >&2; fail "a folder at $zip: the message or the folder"; fi

echo "--- a signal while the new files are put in place" >&2
# A sync that signals release.sh once the new package is in the folder under its hidden name.
mkdir "$scratch/signalling"
cat >"$scratch/signalling/sync" <<EOF_SYNC
#!/bin/sh
kill -s "\$PELMOT_TEST_SIGNAL" "\$PPID"
sleep 0.5
exec $(command -v sync) "\$@"
EOF_SYNC
chmod +x "$scratch/signalling/sync"
for signal in INT:130 TERM:143 HUP:129; do
  folder="$scratch/signal-${signal%%:*}"
  old_release "$folder"
  before=$(snapshot "$folder")
  status=0
  # With every one of these signals at its default: a shell that started this one in the
  # background, or nohup, leaves INT or HUP ignored, and a signal ignored on entry cannot be trapped.
  PELMOT_TEST_SIGNAL=${signal%%:*} PATH="$scratch/signalling:$PATH" env --default-signal=INT,TERM,HUP,QUIT \
    bash scripts/release.sh "$folder" >/dev/null 2>"$scratch/log" || status=$?
  if [ $status -ne "${signal#*:}" ]; then cat "$scratch/log" >&2; fail "SIG${signal%%:*}: exit status $status"
  elif [ "$(snapshot "$folder")" != "$before" ]; then
    fail "SIG${signal%%:*}: the folder changed:"; diff <(echo "$before") <(snapshot "$folder") >&2 || true
  else pass "SIG${signal%%:*} while the new files are staged: status $status, the old release as it was, no hidden file left"
  fi
done

echo "--- a full disk" >&2
# Each case leaves this many bytes free on a tmpfs that holds the old release, and the write that
# must fail is the one of the file its pattern names.
pages() { echo $((($(stat -c %s "$1") + 4095) / 4096 * 4096)); }
deb_bytes=$(pages "$reference/$deb")
zip_bytes=$(pages "$reference/$zip")
arm64_bytes=$(pages "$reference/$deb_arm64")
cases=(
  "0:.$deb.new:no room for the new package"
  "$deb_bytes:.$zip.new:room for the new package but not the zip"
  "$((deb_bytes + zip_bytes)):.$deb_arm64.new:room for the package and the zip but not the arm64 package"
  "$((deb_bytes + zip_bytes + arm64_bytes)):.pelmot-release.new:room for the new files but not the marker"
)
full_disk() {
  local mount=$1 size=$((4 * (deb_bytes + zip_bytes + arm64_bytes) + 64 * 4096))
  mount -t tmpfs -o "size=$size,mode=0755" tmpfs "$mount"
  local folder="$mount/release"
  for entry in "${cases[@]}"; do
    local free what=${entry#*:*:} written=${entry#*:}
    free=${entry%%:*} written=${written%%:*}
    rm -rf "$folder" "$mount/filler"
    old_release "$folder"
    local available=$(($(stat -f -c '%a * %S' "$mount")))
    fallocate -l $((available - free)) "$mount/filler"
    local before
    before=$(snapshot "$folder")
    if release "$folder"; then fail "$what: release.sh reported success"
    elif ! grep -q "^release.sh: stopped: " "$scratch/log" || ! grep -F "$written" "$scratch/log" | grep -q "No space left on device"; then
      cat "$scratch/log" >&2; fail "$what: no message, or another failure than writing $written"
    elif [ "$(snapshot "$folder")" != "$before" ]; then
      fail "$what: the folder changed:"; diff <(echo "$before") <(snapshot "$folder") >&2 || true
    else pass "$what: release.sh fails with \"$(grep -m1 -F "$written" "$scratch/log")\", and the old release is as it was"
    fi
  done
  rm -f "$mount/filler"
  if release "$folder"; then check_sound_run "$folder" "with room again"
  else cat "$scratch/log" >&2; fail "release.sh with room again"; fi
  umount "$mount"
}
mount_point="$scratch/tmpfs"
mkdir -p "$mount_point"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the full-disk cases mount a small tmpfs, which needs root" >&2
elif ! reason=$(unshare --mount --propagation private true 2>&1); then
  echo "skipped: the full-disk cases need a private mount namespace: $reason" >&2
else
  # The mount lives in a namespace of its own, gone when the check ends however it ends.
  export -f full_disk old_release snapshot release check_sound_run fail pass
  export reference deb deb_arm64 zip scratch deb_bytes zip_bytes arm64_bytes
  cases_text=$(printf '%s\n' "${cases[@]}")
  export cases_text
  status=0
  unshare --mount --propagation private bash -c \
    'set -euo pipefail; failures=0; mapfile -t cases <<<"$cases_text"; full_disk "$1"; exit $failures' _ "$mount_point" ||
    status=$?
  failures=$((failures + status))
fi

if [ $failures -ne 0 ]; then echo "check_failures.sh: $failures failures" >&2; exit 1; fi
echo "check_failures.sh: release.sh fails soundly" >&2

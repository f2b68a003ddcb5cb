#!/usr/bin/env bash
# Builds the releases again from a fresh clone of this tree's commit, in a folder of another length,
# under umask 077 and TZ=Asia/Tokyo, and checks that it gives the same bytes as RELEASE (which the
# release stage builds in this tree under umask 022 and TZ=UTC) and that lintian passes each
# package:
#   tests/release/check_reproducible.sh RELEASE
# The clone builds in its own build trees, from nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
reference=$(realpath "${1:?usage: check_reproducible.sh RELEASE}")
version=$(dpkg-parsechangelog -l package/changelog -SVersion)
packages=("pelmot_${version}_amd64.deb" "pelmot_${version}_arm64.deb")
files=("${packages[@]}" "pelmot-${version}-windows-x86.zip")
scratch=$(realpath -m build/release-check-reproducible)
commit=$(git rev-parse HEAD)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*" >&2; }

if [ "$(TZ=Asia/Tokyo date -d @0 +%H)" != 09 ]; then
  echo "check_reproducible.sh: the time zone Asia/Tokyo is not known here (tzdata)" >&2; exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the clone holds commit $commit, without this tree's uncommitted changes" >&2
fi

rm -rf "$scratch"  # this script's own scratch
mkdir -p "$scratch"
name=clone-at-a-longer-path mask=077 zone=Asia/Tokyo
echo "--- a clone under umask $mask and TZ=$zone" >&2
# Chained: as the condition of an if, the subshell runs without set -e, and a failed clone or cd
# must not leave release.sh to build this tree instead.
if (
  umask "$mask" &&
  export TZ=$zone &&
  git clone --quiet --no-checkout "$repo" "$scratch/$name" &&
  git -C "$scratch/$name" checkout --quiet --detach "$commit" &&
  cd "$scratch/$name" &&
  env -u PELMOT_RELEASE_LINUX_BUILD -u PELMOT_RELEASE_ARM64_BUILD -u PELMOT_RELEASE_WIN32_BUILD -u SOURCE_DATE_EPOCH \
    bash scripts/release.sh "$scratch/$name-release" >"$scratch/$name.log" 2>&1
); then
  for file in "${files[@]}"; do
    if cmp "$scratch/$name-release/$file" "$reference/$file" >&2; then
      pass "umask $mask, TZ=$zone: $file is the same, byte for byte"
    else fail "umask $mask, TZ=$zone: $file differs"; fi
  done
  for package in "${packages[@]}"; do
    if lintian --fail-on error,warning "$scratch/$name-release/$package" >&2; then
      pass "umask $mask, TZ=$zone: lintian passes $package"
    else fail "umask $mask, TZ=$zone: lintian on $package"; fi
  done
else
  if [ -f "$scratch/$name.log" ]; then tail -20 "$scratch/$name.log" >&2; fi
  fail "release.sh in the clone $name"
fi

if [ $failures -ne 0 ]; then echo "check_reproducible.sh: $failures failures" >&2; exit 1; fi
echo "check_reproducible.sh: the clone gives the same bytes" >&2

#!/bin/sh
# The strip of the package build: debugging symbols out, and the sections nothing reads at run
# time (.comment from the compiler and the C runtime's start files, .note), as Debian strips.
# The file comes last; the build machine's strip does not read AArch64 files, the cross one does.
for file; do :; done
case $(LC_ALL=C readelf -h "$file" | sed -n 's/^ *Machine: *//p') in
  AArch64) strip=aarch64-linux-gnu-strip ;;
  *) strip=strip ;;
esac
exec "$strip" --remove-section=.comment --remove-section=.note "$@"

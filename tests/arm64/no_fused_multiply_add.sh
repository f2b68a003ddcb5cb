#!/usr/bin/env bash
# No fused multiply-add in the AArch64 build's machines, LV2 module and tools: GCC fuses by
# default there, and a fused result has other bits than the x86 one. -ffp-contract=off must have
# reached every object of these files.
#   tests/arm64/no_fused_multiply_add.sh OBJDUMP FILE...
# A file that OBJDUMP cannot read as AArch64 code, or whose code shows no float multiplication at
# all, fails too: an empty reading would find no fused instruction either.
set -euo pipefail
objdump=$1
shift
found=0
for file in "$@"; do
  if ! code=$("$objdump" -d --no-show-raw-insn "$file" 2>&1) || ! grep -q 'file format elf64-littleaarch64' <<<"$code"; then
    echo "$file: not read as AArch64 code by $objdump:" >&2
    head -3 <<<"$code" >&2
    found=1
    continue
  fi
  if ! grep -qE $'\tfmul\t' <<<"$code"; then
    echo "$file: no float multiplication read at all" >&2
    found=1
    continue
  fi
  # The A64 forms, scalar and vector, and SVE's.
  fused=$(grep -E $'\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls|fmad|fmsb|fnmad|fnmsb|fnmla|fnmls)\t' <<<"$code" || true)
  if [ -n "$fused" ]; then
    echo "$file: $(wc -l <<<"$fused") fused multiply-adds, the first:" >&2
    head -3 <<<"$fused" >&2
    found=1
  else
    echo "$file: none among $(grep -cE $'\tfmul\t' <<<"$code") float multiplications"
  fi
done
exit $found

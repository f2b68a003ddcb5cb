#!/usr/bin/env bash
# No fused multiply-add in the AArch64 build's machines, LV2 module and tools: GCC fuses by
# default there, and a fused result has other bits than the x86 one. -ffp-contract=off must have
# reached every object of these files.
#   tests/arm64/no_fused_multiply_add.sh OBJDUMP FILE...
set -euo pipefail
objdump=$1
shift
found=0
for file in "$@"; do
  fused=$("$objdump" -d --no-show-raw-insn "$file" | grep -E $'\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\t' || true)
  if [ -n "$fused" ]; then
    echo "$file: $(wc -l <<<"$fused") fused multiply-adds, the first:" >&2
    head -3 <<<"$fused" >&2
    found=1
  else
    echo "$file: none"
  fi
done
exit $found

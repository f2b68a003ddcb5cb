#!/usr/bin/env bash
# The arm64 build against the x86 one, to the bit: the scripted sessions of
# tests/windows/session.h on both machines, pelmot-render's description of both, and renders
# through chains of both with automation. The x86 programs run natively from X86_BUILD, the arm64
# ones under qemu (registered by scripts/setup.sh --arm64; QEMU_CPU names the core) from
# ARM64_BUILD. Prints what was compared and how much; any difference fails.
#   tests/arm64/compare_x86.sh X86_BUILD ARM64_BUILD
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 X86_BUILD ARM64_BUILD" >&2; exit 2; }
x86=$1
arm64=$2
out=$arm64/x86-comparison
rm -rf "$out"
mkdir -p "$out"

for machine in Tarvel Brumex; do
  for build in x86 arm64; do
    dir=${!build}
    "$dir/tests/session_linux" "$dir/plugins/pelmot $machine.so" "$out/session-$machine-$build.txt"
  done
  echo "$machine sessions: $("$x86/tests/session_compare" --exact "$out/session-$machine-x86.txt" \
    "$out/session-$machine-arm64.txt" | tr '\n' ' ')"
done

render() {
  local build=$1
  shift
  local dir=${!build}
  "$dir/tools/render/pelmot-render" --plugin-dir "$dir/plugins" "$@"
}

# Records, ranges and every value text as the tool prints them; only the library's path differs.
for machine in Tarvel Brumex; do
  for build in x86 arm64; do
    render $build --json --machine $machine | sed 's|"library": "[^"]*"|"library": ""|' >"$out/$machine-$build.json"
  done
  cmp "$out/$machine-x86.json" "$out/$machine-arm64.json"
  echo "$machine description: $(wc -c <"$out/$machine-x86.json") bytes of JSON identical"
done

# Float samples with no header, so that the size counts them.
cat >"$out/automation.txt" <<'AUTOMATION'
# tick  machine  parameter  value
0       Tarvel   LPF        8000Hz
12      Tarvel   LPF        1200Hz
12      Brumex   Drive      24000
20      2        FeedBack   25.0%
28      Tarvel   HPF        400Hz
28      Tarvel   FeedBack   -75.0%
36      Brumex   Threshold  -40.0dB
AUTOMATION
chains=(
  "--demo --bpm 96 --tpb 3 --tail 12 --machine Brumex --set Threshold=-22.0dB --set Drive=16000
   --machine Tarvel --set LengthUnit=ms --set L:DelayLength=350 --set R:DelayLength=525 --set FeedBack=62.5%
   --set LPF=4000Hz"
  "--demo --tail 20 --block 97 --automation $out/automation.txt --machine Brumex --machine Tarvel
   --set L:DelayLength=3 --set R:DelayLength=5 --set FeedBack=87.5% --set WetLevel=-3.0dB"
  "--demo --tail 8 --machine Tarvel --set LengthUnit=samples --set L:DelayLength=1 --set R:DelayLength=2
   --set FeedBack=98.4% --set PreLevel=+20.0dB --machine Brumex --set Drive=32767 --set Amount=16383"
)
n=0
for chain in "${chains[@]}"; do
  n=$((n + 1))
  read -r -a args <<<"$chain"
  for build in x86 arm64; do render $build "${args[@]}" --format float -o "$out/render-$n-$build.raw" 2>/dev/null; done
  cmp "$out/render-$n-x86.raw" "$out/render-$n-arm64.raw"
  echo "render $n: $(($(stat -c %s "$out/render-$n-x86.raw") / 4)) float samples identical"
done

#!/usr/bin/env bash
# The main job from a fresh checkout: installs what is missing (scripts/setup.sh, as root),
# builds pelmot-render and both machines in build/demo, and renders the built-in demo through the
# drive and then the delay.
#   scripts/demo.sh [OUT]      OUT defaults to demo.wav in the current folder
set -euo pipefail
out=${1:-demo.wav}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DPELMOT_TESTS=OFF -DPELMOT_LV2=OFF -DPELMOT_BENCH=OFF -DPELMOT_WINDOWS=OFF
cmake --build "$build" --target pelmot-render pelmot_drive_library pelmot_delay_library

# The drive steps every sample above -30 dB by about 2000 (a hard fuzz under the notes); the delay
# answers 3 and 4 ticks later on the left and right, each echo at half the level and darker.
"$build/tools/render/pelmot-render" --demo \
  --machine Brumex --set Threshold=-30.0dB --set Drive=16000 --set Amount=8000 \
  --machine Tarvel --set FeedBack=50.0% --set LPF=5000Hz --set WetLevel=-3.0dB \
  -o "$out"

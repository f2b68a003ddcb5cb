#!/usr/bin/env bash
# Builds the plug-ins and the benchmarks in the project's build type (RelWithDebInfo, -O2) and runs
# every benchmark ten times: their means, medians and spreads, then the ratios that the speed goals
# are set in, from the fastest repetition of each (see bench/README.md).
# Arguments go to the benchmark program, e.g. --benchmark_filter=Delay or --benchmark_repetitions=1.
# The build tree (the bench preset of CMakePresets.json) goes to build/bench, or to $PELMOT_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${PELMOT_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build"
cmake --build "$build" --target pelmot_bench
"$build/bench/pelmot_bench" --benchmark_repetitions=10 --benchmark_min_time=0.05 "$@"

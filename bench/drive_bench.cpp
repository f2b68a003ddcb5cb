// pelmot Brumex through the host stand-in on noise, as built and as the same code built without
// vectorisation (a bench-only copy of the library), side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace pelmot::bench {
namespace {

// Threshold 580 is -6.0 dB, about 16420: half the noise lies above it, so neither the threshold
// test nor the sign test can be predicted. Drive and Amount keep their defaults.
void driveBlocks(benchmark::State& state, const std::string& fullName) {
    const auto count = static_cast<int32_t>(state.range(0));
    Session session(fullName);
    session.machine.setParameter("Threshold", 580);
    NoisePool noise;
    std::vector<float> block(2 * static_cast<size_t>(count));
    for (auto _ : state) {
        noise.fill(block.data(), count);
        benchmark::DoNotOptimize(session.work(block.data(), count, kModeInputOutput));
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, count);
}

void Drive_Vectorised(benchmark::State& state) { driveBlocks(state, pluginPath("pelmot Brumex")); }
void Drive_Scalar(benchmark::State& state) { driveBlocks(state, PELMOT_SCALAR_DRIVE); }

}  // namespace

BENCHMARK(Drive_Vectorised)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(Drive_Scalar)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace pelmot::bench

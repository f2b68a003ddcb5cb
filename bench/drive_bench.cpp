// pelmot Brumex through the host stand-in on noise: as shipped, through the library built for each
// path, and as the same code built without vectorisation (a bench-only copy of the library).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "drive/drive_machine.h"
#include "drive/drive_path.h"

namespace pelmot::bench {
namespace {

const std::string kDriveLibrary = pluginPath("pelmot Brumex");

// Threshold 580 is -6.0 dB, about 16420: half the noise lies above it, so neither the threshold
// test nor the sign test can be predicted. Drive and Amount keep their defaults.
// The block starts `offset` bytes past a 64-byte boundary (AlignedFloats).
void driveBlocks(benchmark::State& state, const std::string& library, size_t offset = 0) {
    const auto count = static_cast<int32_t>(state.range(0));
    Session session(library);
    session.machine.setParameter("Threshold", 580);
    NoisePool noise;
    AlignedFloats storage(2 * static_cast<size_t>(count), offset);
    float* const block = storage.data();
    for (auto _ : state) {
        noise.fill(block, count);
        benchmark::DoNotOptimize(session.work(block, count, kModeInputOutput));
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, count);
}

void Drive_Vectorised(benchmark::State& state) { driveBlocks(state, kDriveLibrary); }
// As shipped, on a block that many bytes past a 64-byte boundary.
void Drive_Offset(benchmark::State& state) { driveBlocks(state, kDriveLibrary, static_cast<size_t>(state.range(1))); }
void Drive_Scalar(benchmark::State& state) { driveBlocks(state, PELMOT_SCALAR_DRIVE); }

// The path a library's machine took when it was initialised.
int32_t pathOf(const std::string& library) {
    Session session(library);
    return static_cast<const DriveMachine*>(session.machine.object())->signalPath;
}

// Through a library built for one path, beside the others, where this processor runs that path.
void Drive_Path(benchmark::State& state, int32_t path) {
    const std::string library =
        std::string(PELMOT_DRIVE_PATH_DIR) + "/pelmot Brumex " + drive_path::kPathNames[path] + ".so";
    if (pathOf(library) != path) {
        state.SkipWithError("this processor does not run the path");
        return;
    }
    driveBlocks(state, library);
}

const bool kRegistered = [] {
    benchmark::AddCustomContext("Drive path", drive_path::kPathNames[pathOf(kDriveLibrary)]);
    for (int32_t path = 0; path < drive_path::kPathCount; ++path) {
        const std::string name = std::string("Drive_Path_") + drive_path::kPathNames[path];
        benchmark::RegisterBenchmark(name.c_str(), Drive_Path, path)->Arg(16)->Arg(256)->Arg(1024);
    }
    return true;
}();

}  // namespace

BENCHMARK(Drive_Vectorised)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(Drive_Offset)->ArgsProduct({{16, 1024}, {16, 32, 48}});
BENCHMARK(Drive_Scalar)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace pelmot::bench

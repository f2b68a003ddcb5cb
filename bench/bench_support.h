// What every benchmark here shares: a fixed pool of white noise, a host-like driver that ticks a
// machine at the host's tick length, and the counters every result carries.
#ifndef PELMOT_BENCH_BENCH_SUPPORT_H
#define PELMOT_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/machine.h"

namespace pelmot::bench {

// Blocks that hold input and want output, and blocks without input.
constexpr int32_t kModeInputOutput = kModeInput | kModeOutput;
constexpr int32_t kModeOutputOnly = kModeOutput;

constexpr double kRealTimeRate = 44100.0;  // "x real time" counts seconds of 44.1 kHz audio
constexpr float kFullScale = 32767.0f;

inline std::string pluginPath(const std::string& fullName) {
    return std::string(PELMOT_PLUGIN_DIR) + "/" + fullName + ".so";
}

// Uniform white noise over the full 16-bit scale, interleaved stereo, the same on every run.
class NoisePool {
public:
    static constexpr int32_t kFrames = 1 << 16;

    NoisePool() : samples_(2 * static_cast<size_t>(kFrames)) {
        std::mt19937 random(20261218);
        std::uniform_real_distribution<float> level(-kFullScale, kFullScale);
        for (float& sample : samples_) sample = level(random);
    }

    // The next `count` frames into `block`, as a host fills the buffer it hands a machine.
    void fill(float* block, int32_t count) {
        if (next_ + count > kFrames) next_ = 0;
        std::memcpy(block, samples_.data() + 2 * static_cast<size_t>(next_), sizeof(float) * 2 * count);
        next_ += count;
    }

private:
    std::vector<float> samples_;
    int32_t next_ = 0;
};

// `count` floats from `offset` bytes past a 64-byte boundary (0: on it), so that a figure does not
// depend on where the allocator put a buffer: the wide loops move 32-byte halves, and from 16 or
// 48 bytes past a boundary some of them straddle two cache lines (bench/README.md, "Small
// blocks").
class AlignedFloats {
public:
    explicit AlignedFloats(size_t count, size_t offset = 0) : storage_(count + 2 * kLine / sizeof(float)) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(storage_.data());
        data_ = storage_.data() + ((uintptr_t(0) - start) % kLine + offset % kLine) / sizeof(float);
    }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;

    float* data() { return data_; }

private:
    static constexpr size_t kLine = 64;
    std::vector<float> storage_;
    float* data_;
};

// A machine driven as a host drives it: a Tick every samplesPerTick frames, blocks in between.
class Session {
public:
    explicit Session(const std::string& libraryPath, Timing timing = {})
        : machine(Library::open(libraryPath), timing) {}

    bool work(float* block, int32_t count, int32_t mode) {
        if (untilTick_ <= 0) {
            machine.tick();
            untilTick_ += machine.timing().samplesPerTick;
        }
        untilTick_ -= count;
        return machine.work(block, count, mode);
    }

    Machine machine;

private:
    int32_t untilTick_ = 0;  // the first block brings the first tick, with every default
};

// frames/s and "x realtime" at 44.1 kHz, from the frames processed (or declined) in the timed part.
inline void setFrameCounters(benchmark::State& state, double framesPerIteration) {
    const double frames = framesPerIteration * static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / kRealTimeRate, benchmark::Counter::kIsRate);
}

}  // namespace pelmot::bench

#endif

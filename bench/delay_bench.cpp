// pelmot Tarvel through the host stand-in: active on noise, idle, and deep in a decaying tail;
// and the longest loop-carried chain of its signal path on its own, the limit of its speed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "delay/delay_machine.h"
#include "delay/signal_path.h"
#include "delay/svf.h"

namespace pelmot::bench {
namespace {

const std::string kDelayLibrary = pluginPath("pelmot Tarvel");

struct Setting {
    const char* parameter;
    int32_t value;
};

void apply(Session& session, std::initializer_list<Setting> settings) {
    for (const Setting& setting : settings) session.machine.setParameter(setting.parameter, setting.value);
}

// Blocks of noise through a machine of `library` whose settings differ from the defaults as given.
void activeBlocks(benchmark::State& state, std::initializer_list<Setting> settings,
                  const std::string& library = kDelayLibrary) {
    const auto count = static_cast<int32_t>(state.range(0));
    Session session(library);
    apply(session, settings);
    NoisePool noise;
    std::vector<float> block(2 * static_cast<size_t>(count));
    // Once through every slot of both lines first, as a delay that has been running a while: on
    // its first pass a fresh line of 4 MiB comes from main memory, at about three times the cost
    // per frame with the longest delay.
    for (int32_t frames = 0; frames < DelayMachine::kLineLength; frames += count) {
        noise.fill(block.data(), count);
        session.work(block.data(), count, kModeInputOutput);
    }
    for (auto _ : state) {
        noise.fill(block.data(), count);
        benchmark::DoNotOptimize(session.work(block.data(), count, kModeInputOutput));
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, count);
}

void Delay_Defaults(benchmark::State& state) { activeBlocks(state, {}); }

// The defaults on kEvictingMachines machines in turn, a block each, as a host runs several delays:
// together their lines (8 MiB a machine, every slot written once per 2^20 frames) are larger than
// the last-level cache, so each machine writes into lines that come from main memory, as one
// machine alone does on a processor whose share of that cache holds less than 8 MiB.
constexpr int kEvictingMachines = 16;

void Delay_Evicted(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kEvictingMachines; ++i) sessions.push_back(std::make_unique<Session>(kDelayLibrary));
    NoisePool noise;
    std::vector<float> block(2 * static_cast<size_t>(count));
    for (int32_t frames = 0; frames < DelayMachine::kLineLength; frames += count) {
        for (auto& session : sessions) {
            noise.fill(block.data(), count);
            session->work(block.data(), count, kModeInputOutput);
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        noise.fill(block.data(), count);
        benchmark::DoNotOptimize(sessions[next]->work(block.data(), count, kModeInputOutput));
        benchmark::ClobberMemory();
        next = next + 1 == sessions.size() ? 0 : next + 1;
    }
    setFrameCounters(state, count);
}

// The path a library's machine took when it was initialised.
int32_t pathOf(const std::string& library) {
    Session session(library);
    return static_cast<const DelayMachine*>(session.machine.object())->signalPath;
}

// The defaults through a library built for one path, beside the others, where this processor
// runs that path.
void Delay_Path(benchmark::State& state, int32_t path) {
    const std::string library =
        std::string(PELMOT_DELAY_PATH_DIR) + "/pelmot Tarvel " + delay_path::kPathNames[path] + ".so";
    if (pathOf(library) != path) {
        state.SkipWithError("this processor does not run the path");
        return;
    }
    activeBlocks(state, {}, library);
}

// The processor's name as the system gives it, with its family and model numbers.
std::string processorModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, name = "unknown", family, model;
    auto value = [](const std::string& text) { return text.substr(text.find(':') + 2); };
    while (std::getline(cpuinfo, line) && line.find("flags") != 0) {
        if (line.rfind("model name", 0) == 0)
            name = value(line);
        else if (line.rfind("cpu family", 0) == 0)
            family = value(line);
        else if (line.rfind("model\t", 0) == 0)
            model = value(line);
    }
    return family.empty() ? name : name + " (family " + family + ", model " + model + ")";
}

// The processor and the path the shipped library takes on it, in the run's context; and the
// one-path libraries' benchmarks.
const bool kRegistered = [] {
    benchmark::AddCustomContext("processor", processorModel());
    benchmark::AddCustomContext("Delay path", delay_path::kPathNames[pathOf(kDelayLibrary)]);
    for (int32_t path = 0; path < delay_path::kPathCount; ++path) {
        const std::string name = std::string("Delay_Path_") + delay_path::kPathNames[path];
        benchmark::RegisterBenchmark(name.c_str(), Delay_Path, path)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);
    }
    return true;
}();
void Delay_Hpf200(benchmark::State& state) { activeBlocks(state, {{"HPF", 200}}); }
// Unit 2 counts samples.
void Delay_Delay1(benchmark::State& state) {
    activeBlocks(state, {{"LengthUnit", 2}, {"L:DelayLength", 1}, {"R:DelayLength", 1}});
}
// 200 ticks clamp to the longest delay, 1048575 frames: the read slot is the next one written.
void Delay_Delay1048575(benchmark::State& state) {
    activeBlocks(state, {{"L:DelayLength", 200}, {"R:DelayLength", 200}});
}

// Blocks without input once the echoes have died away: the machine declines them.
void Delay_Idle(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    Session session(kDelayLibrary);
    NoisePool noise;
    std::vector<float> block(2 * static_cast<size_t>(count));
    noise.fill(block.data(), count);
    session.work(block.data(), count, kModeInputOutput);
    while (session.work(block.data(), count, kModeOutputOnly)) {
    }
    // The blocks alone: a host's Tick is a call of its own between blocks.
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.machine.work(block.data(), count, kModeOutputOnly));
        benchmark::ClobberMemory();
    }
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The subnormal regime: FeedBack 127 (0.984375) on one-frame delays, one full-scale impulse, then
// blocks that hold input, all of it exact zeros. Each echo comes two frames after the one before,
// so the tail falls by about 0.068 dB a frame: the filter states leave the range of normal floats
// about 10900 frames in, the feedback samples about 12400 frames in, and without a flush to zero
// the last of them circle there for good. A window of kTailWindow frames from frame `start` is
// timed on a fresh machine each time; the window early in the tail holds normal floats only.
constexpr int32_t kTailBlock = 256;
constexpr int32_t kTailWindow = 32 * kTailBlock;

void tailWindow(benchmark::State& state, int32_t start) {
    std::vector<float> block(2 * kTailBlock);
    for (auto _ : state) {
        state.PauseTiming();
        {
            Session session(kDelayLibrary);
            apply(session, {{"FeedBack", 127}, {"LengthUnit", 2}, {"L:DelayLength", 1}, {"R:DelayLength", 1}});
            std::fill(block.begin(), block.end(), 0.0f);
            block[0] = block[1] = kFullScale;
            int32_t frame = 0;
            for (; frame < start; frame += kTailBlock) {
                session.work(block.data(), kTailBlock, kModeInputOutput);
                std::fill(block.begin(), block.end(), 0.0f);
            }
            state.ResumeTiming();
            for (; frame < start + kTailWindow; frame += kTailBlock) {
                benchmark::DoNotOptimize(session.work(block.data(), kTailBlock, kModeInputOutput));
                benchmark::ClobberMemory();
                std::fill(block.begin(), block.end(), 0.0f);
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    setFrameCounters(state, kTailWindow);
}

// Where every value is a normal float.
void Delay_TailEarly(benchmark::State& state) { tailWindow(state, 1024); }
// Where, unflushed, the filter states and then the feedback samples would be subnormal.
void Delay_TailLate(benchmark::State& state) { tailWindow(state, static_cast<int32_t>(state.range(0))); }

// The limit: the low-pass state update alone, as the signal path runs it (delay_path::step, the
// baseline build, both channels side by side in two lanes, so that its one chain is each
// channel's): float stores
// and double arithmetic that no frame can start before the frame before it has finished. The
// input is half a noise block (the wet signal's scale at feedback 0.5) times K, the coefficient
// the default cutoff's at 44.1 kHz.
void Chain_LowPassState(benchmark::State& state) {
    typedef delay_path::Pair Pair;
    const auto count = static_cast<int32_t>(state.range(0));
    NoisePool noise;
    std::vector<float> block(2 * static_cast<size_t>(count));
    noise.fill(block.data(), count);
    std::vector<Pair> input(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        for (int lane = 0; lane < 2; ++lane) input[i][lane] = 0.5 * block[2 * i + lane] * double(1.0f / 65534.0f);
    }
    const double f = double(20000.0f / 44100.0f);
    const Pair coef = {f, f};
    delay_path::SvfPair lowPass = {};
    for (auto _ : state) {
        for (int32_t i = 0; i < count; ++i) delay_path::step(lowPass, input[i], coef);
        benchmark::DoNotOptimize(lowPass);
    }
    setFrameCounters(state, count);
}

}  // namespace

#define PELMOT_BLOCKS(bench) BENCHMARK(bench)->Arg(64)->Arg(256)->Arg(1024)
// Small blocks too, where what a Work call costs besides its frames shows.
BENCHMARK(Chain_LowPassState)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(Delay_Defaults)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);
PELMOT_BLOCKS(Delay_Hpf200);
BENCHMARK(Delay_Evicted)->Arg(256);
PELMOT_BLOCKS(Delay_Delay1);
PELMOT_BLOCKS(Delay_Delay1048575);
PELMOT_BLOCKS(Delay_Idle);
#undef PELMOT_BLOCKS
// A fresh machine and its tail for every window: a fixed number of windows keeps the run short.
BENCHMARK(Delay_TailEarly)->Iterations(40);
BENCHMARK(Delay_TailLate)->Arg(12288)->Arg(16384)->Iterations(40);

}  // namespace pelmot::bench

// The LV2 plug-ins as a host runs them, for what a host's audio thread sees: the longest run()
// of 64 frames around a Reset and a bypass restart, and run() over subnormal input beside normal
// input. The module is loaded from the built bundle as a host loads it.
#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lv2/ports.h"

namespace pelmot::bench {
namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) {
    auto& ids = *static_cast<std::map<std::string, LV2_URID>*>(handle);
    return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
}

// One plug-in of the bundle, every control at the value given (its default unless set), the
// transport port left unconnected as its description allows.
class Lv2Instance {
public:
    Lv2Instance(const char* uri, uint32_t ports, std::map<uint32_t, float> controls)
        : controls_(ports, 0.0f), in_(2 * kBlock), out_(2 * kBlock) {
        module_ = dlopen(PELMOT_LV2_BUNDLE "/pelmot.so", RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) throw std::runtime_error(dlerror());
        const auto descriptors = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module_, "lv2_descriptor"));
        for (uint32_t i = 0; descriptors != nullptr && (descriptor_ = descriptors(i)) != nullptr; ++i)
            if (std::strcmp(descriptor_->URI, uri) == 0) break;
        if (descriptor_ == nullptr) throw std::runtime_error(std::string("no plug-in ") + uri);
        const LV2_Feature* features[] = {&mapFeature_, nullptr};
        handle_ = descriptor_->instantiate(descriptor_, kRate, PELMOT_LV2_BUNDLE, features);
        if (handle_ == nullptr) throw std::runtime_error(std::string("cannot instantiate ") + uri);
        for (const auto& [port, value] : controls) controls_.at(port) = value;
        descriptor_->connect_port(handle_, lv2::kInputLeft, in_.data());
        descriptor_->connect_port(handle_, lv2::kInputRight, in_.data() + kBlock);
        descriptor_->connect_port(handle_, lv2::kOutputLeft, out_.data());
        descriptor_->connect_port(handle_, lv2::kOutputRight, out_.data() + kBlock);
        for (uint32_t port = lv2::kEnabled; port < ports; ++port)
            descriptor_->connect_port(handle_, port, &controls_[port]);
        descriptor_->activate(handle_);
    }
    ~Lv2Instance() {
        if (descriptor_->deactivate != nullptr) descriptor_->deactivate(handle_);
        descriptor_->cleanup(handle_);
        dlclose(module_);
    }

    float& control(uint32_t port) { return controls_.at(port); }
    float* input() { return in_.data(); }

    // One run() of a block, its input filled from `next`; the time it took in seconds. The
    // thread's own processor time: on a shared machine the longest wall-clock block is whichever
    // one the scheduler interrupted, not the one that did the most work.
    template <typename Fill>
    double run(Fill&& next) {
        next(in_.data(), 2 * kBlock);
        timespec start, stop;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        descriptor_->run(handle_, kBlock);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
        benchmark::DoNotOptimize(out_.data());
        return static_cast<double>(stop.tv_sec - start.tv_sec) +
               1e-9 * static_cast<double>(stop.tv_nsec - start.tv_nsec);
    }

private:
    void* module_ = nullptr;
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_{&ids_, mapUri};
    LV2_Feature mapFeature_{LV2_URID__map, &map_};
    std::vector<float> controls_, in_, out_;
};

// Tarvel's ports: the fixed ones, nine parameters, then Reset.
constexpr uint32_t kTarvelPorts = lv2::kFirstParameter + 9 + 1;
constexpr uint32_t kTarvelReset = lv2::kFirstParameter + 9;
constexpr uint32_t kBrumexPorts = lv2::kFirstParameter + 3;

// Tarvel's default controls as the bundle shows them: delays of 3 and 4 ticks, feedback 50 %, the
// high-pass at its lowest, 0.25 Hz, which the machine takes as off.
std::map<uint32_t, float> tarvelDefaults() {
    const float values[] = {0.0f, 3.0f, 4.0f, 0.0f, 50.0f, 20000.0f, 0.25f, 0.0f, 0.0f};
    std::map<uint32_t, float> controls = {{lv2::kEnabled, 1.0f}, {lv2::kTicksPerBeat, 4.0f}, {kTarvelReset, 0.0f}};
    for (uint32_t i = 0; i < 9; ++i) controls[lv2::kFirstParameter + i] = values[i];
    return controls;
}

// Noise at LV2's full scale, or the same scaled into the subnormal range (below FLT_MIN).
class Noise {
public:
    explicit Noise(bool subnormal) : samples_(1 << 14) {
        std::mt19937 random(20261219);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        for (float& s : samples_) s = subnormal ? level(random) * (FLT_MIN / 2) : level(random);
    }
    void operator()(float* block, uint32_t count) {
        if (next_ + count > samples_.size()) next_ = 0;
        std::copy_n(samples_.begin() + next_, count, block);
        next_ += count;
    }

private:
    std::vector<float> samples_;
    size_t next_ = 0;
};

// The worst block in each stretch of `blocks` after the switch, as the iteration's time.
void reportWorst(benchmark::State& state, double worst) {
    state.counters["worst_us"] = benchmark::Counter(worst * 1e6, benchmark::Counter::kAvgThreads);
    state.counters["block_us"] = benchmark::Counter(kBlock / kRate * 1e6);
}

// Reset pressed on a delay whose lines are full of echoes, then 400 blocks: the longest run() of
// those blocks, the one with Reset included. 400 blocks cover every block of a clear in pieces.
// Without Reset, the same loop gives the longest of 401 ordinary blocks, the floor that the
// machine's other load sets.
void Lv2_TarvelReset(benchmark::State& state, bool pressed) {
    Lv2Instance tarvel("urn:pelmot:tarvel", kTarvelPorts, tarvelDefaults());
    Noise noise(false);
    for (int i = 0; i < 3000; ++i) tarvel.run(noise);
    double worst = 0.0;
    for (auto _ : state) {
        tarvel.control(kTarvelReset) = pressed ? 1.0f : 0.0f;
        double longest = tarvel.run(noise);
        tarvel.control(kTarvelReset) = 0.0f;
        for (int i = 0; i < 400; ++i) longest = std::max(longest, tarvel.run(noise));
        state.SetIterationTime(longest);
        worst = std::max(worst, longest);
    }
    reportWorst(state, worst);
}
BENCHMARK_CAPTURE(Lv2_TarvelReset, Pressed, true)->UseManualTime()->Iterations(30)->Name("Lv2_TarvelReset/64");
BENCHMARK_CAPTURE(Lv2_TarvelReset, NotPressed, false)->UseManualTime()->Iterations(30)->Name("Lv2_TarvelNoReset/64");

// Bypass switched on, the 5 ms fade, then off again: the delay restarts from silence. The
// longest run() of the 400 blocks from the switch on.
void Lv2_TarvelBypassRestart(benchmark::State& state) {
    Lv2Instance tarvel("urn:pelmot:tarvel", kTarvelPorts, tarvelDefaults());
    Noise noise(false);
    for (int i = 0; i < 3000; ++i) tarvel.run(noise);
    double worst = 0.0;
    for (auto _ : state) {
        tarvel.control(lv2::kEnabled) = 0.0f;
        double longest = 0.0;
        for (int i = 0; i < 8; ++i) longest = std::max(longest, tarvel.run(noise));
        tarvel.control(lv2::kEnabled) = 1.0f;
        for (int i = 0; i < 400; ++i) longest = std::max(longest, tarvel.run(noise));
        state.SetIterationTime(longest);
        worst = std::max(worst, longest);
    }
    reportWorst(state, worst);
}
BENCHMARK(Lv2_TarvelBypassRestart)->UseManualTime()->Iterations(30)->Name("Lv2_TarvelBypassRestart/64");

// run() of 64 frames over normal noise and over subnormal noise (an upstream reverb's tail): the
// second should cost no more than the first.
void Lv2_Input(benchmark::State& state, const char* uri, uint32_t ports, bool subnormal) {
    std::map<uint32_t, float> controls = {{lv2::kEnabled, 1.0f}, {lv2::kTicksPerBeat, 4.0f}};
    if (ports == kTarvelPorts) controls = tarvelDefaults();
    Lv2Instance plugin(uri, ports, controls);
    Noise noise(subnormal);
    for (int i = 0; i < 100; ++i) plugin.run(noise);
    for (auto _ : state) state.SetIterationTime(plugin.run(noise));
    setFrameCounters(state, kBlock);
}
BENCHMARK_CAPTURE(Lv2_Input, TarvelNormal, "urn:pelmot:tarvel", kTarvelPorts, false)
    ->UseManualTime()
    ->Name("Lv2_Input/TarvelNormal/64");
BENCHMARK_CAPTURE(Lv2_Input, TarvelSubnormal, "urn:pelmot:tarvel", kTarvelPorts, true)
    ->UseManualTime()
    ->Name("Lv2_Input/TarvelSubnormal/64");
BENCHMARK_CAPTURE(Lv2_Input, BrumexNormal, "urn:pelmot:brumex", kBrumexPorts, false)
    ->UseManualTime()
    ->Name("Lv2_Input/BrumexNormal/64");
BENCHMARK_CAPTURE(Lv2_Input, BrumexSubnormal, "urn:pelmot:brumex", kBrumexPorts, true)
    ->UseManualTime()
    ->Name("Lv2_Input/BrumexSubnormal/64");

}  // namespace
}  // namespace pelmot::bench

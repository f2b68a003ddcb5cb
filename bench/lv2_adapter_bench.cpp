// The LV2 adapter's own cost: run() through lilv on 64-frame blocks of the same noise the machine
// benchmarks use, beside the machine's Work alone on those blocks through the host stand-in. The
// adapter adds the control reads, the scaling to and from 16-bit scale, the silence and bypass
// tests, the tick clock and, with the transport rolling, a time:Position to parse in every block.
// Another drive's LV2 plug-in runs beside it where the system has it installed.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lv2/block_loops.h"
#include "tests/lv2/urid_map.h"

namespace pelmot::bench {
namespace {

constexpr double kRate = 44100.0;

using testing::UridMap;

// One world per set of bundles, each found through its own LV2_PATH: the build's bundle alone for
// ours, so that an installed copy cannot stand in for it, and the system's folders for the peer.
LilvWorld* worldOn(const char* path) {
    setenv("LV2_PATH", path, 1);
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    unsetenv("LV2_PATH");
    return world;
}

LilvWorld* buildWorld() {
    static LilvWorld* const world = worldOn(PELMOT_LV2_PATH);
    return world;
}

LilvWorld* systemWorld() {
    static LilvWorld* const world = worldOn("/usr/lib/lv2:/usr/local/lib/lv2");
    return world;
}

// One instance of a plug-in as a host runs it: its audio ports on the given buffers, every
// control at its default but those named, an event input holding either nothing or a rolling
// transport's time:Position at the block's start.
class Lv2Instance {
public:
    Lv2Instance(LilvWorld* world, const char* pluginUri, const std::map<std::string, float>& settings, bool rolling) {
        LilvNode* node = lilv_new_uri(world, pluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
        lilv_node_free(node);
        if (plugin_ == nullptr) return;
        const LV2_Feature* features[] = {map_.feature(), nullptr};
        instance_ = lilv_plugin_instantiate(plugin_, kRate, features);
        if (instance_ == nullptr) return;
        LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
        LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
        LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
        const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            if (lilv_port_is_a(plugin_, port, audio)) {
                (lilv_port_is_a(plugin_, port, input) ? audioIn_ : audioOut_).push_back(i);
            } else if (lilv_port_is_a(plugin_, port, control)) {
                LilvNode* name = lilv_port_get_name(plugin_, port);
                const auto setting = settings.find(lilv_node_as_string(name));
                lilv_node_free(name);
                controls_[i] = setting != settings.end()    ? setting->second
                               : defaults[i] == defaults[i] ? defaults[i]
                                                            : 0.0f;
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin_, port, atom)) {
                lilv_instance_connect_port(instance_, i, events_.data());
            }
        }
        for (LilvNode* n : {audio, control, input, atom}) lilv_node_free(n);
        writeEvents(rolling);
        lilv_instance_activate(instance_);
    }
    ~Lv2Instance() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;

    bool ready() const { return instance_ != nullptr; }
    size_t audioInputs() const { return audioIn_.size(); }

    void connect(float* const* in, float* const* out) {
        for (size_t c = 0; c < audioIn_.size(); ++c) lilv_instance_connect_port(instance_, audioIn_[c], in[c]);
        for (size_t c = 0; c < audioOut_.size(); ++c) lilv_instance_connect_port(instance_, audioOut_[c], out[c]);
    }

    // An empty sequence, or a position at frame 0: 125 BPM, rolling, at a beat that moveTo()
    // changes in place, as a host writes its buffer afresh for every block.
    void writeEvents(bool rolling) {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, map_.map());
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(events_.data()), sizeof events_);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        if (rolling) {
            lv2_atom_forge_frame_time(&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, map_.id(LV2_TIME__Position));
            lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beatsPerMinute));
            lv2_atom_forge_float(&forge, 125.0f);
            lv2_atom_forge_key(&forge, map_.id(LV2_TIME__speed));
            lv2_atom_forge_float(&forge, 1.0f);
            lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beat));
            const LV2_Atom_Forge_Ref beat = lv2_atom_forge_double(&forge, 0.0);
            beat_ = reinterpret_cast<LV2_Atom_Double*>(lv2_atom_forge_deref(&forge, beat));
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);
    }

    void moveTo(double beat) {
        if (beat_ != nullptr) beat_->body = beat;
    }

    void run(uint32_t frames) { lilv_instance_run(instance_, frames); }

private:
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    UridMap map_;
    std::vector<float> controls_;
    std::vector<uint32_t> audioIn_, audioOut_;
    std::array<uint64_t, 64> events_{};
    LV2_Atom_Double* beat_ = nullptr;
};

// The noise pool's frames as a host hands them to an LV2 plug-in: one buffer per channel at full
// scale 1.0, copied out of a pool made once. The pool holds each block's left and then its right
// channel side by side, so that a block is read from one place in memory as the machine
// benchmarks' interleaved block is, and the fill costs what NoisePool's costs.
class ChannelPool {
public:
    explicit ChannelPool(int32_t count) : count_(count), samples_(2 * static_cast<size_t>(NoisePool::kFrames)) {
        NoisePool noise;
        std::vector<float> frames(2 * static_cast<size_t>(NoisePool::kFrames));
        noise.fill(frames.data(), NoisePool::kFrames);
        for (int32_t block = 0; block + count <= NoisePool::kFrames; block += count)
            for (int32_t i = 0; i < count; ++i)
                for (int c = 0; c < 2; ++c)
                    samples_[2 * block + c * count + i] = frames[2 * (block + i) + c] / kFullScale;
    }

    void fill(float* left, float* right) {
        if (next_ + count_ > NoisePool::kFrames) next_ = 0;
        const float* block = samples_.data() + 2 * static_cast<size_t>(next_);
        std::memcpy(left, block, sizeof(float) * count_);
        std::memcpy(right, block + count_, sizeof(float) * count_);
        next_ += count_;
    }

private:
    const int32_t count_;
    std::vector<float> samples_;
    int32_t next_ = 0;
};

// Stereo through one instance, or through one instance per channel of a mono plug-in.
void lv2Blocks(benchmark::State& state, LilvWorld* world, const char* uri, const std::map<std::string, float>& settings,
               bool rolling) {
    const auto count = static_cast<int32_t>(state.range(0));
    std::vector<std::unique_ptr<Lv2Instance>> instances;
    instances.push_back(std::make_unique<Lv2Instance>(world, uri, settings, rolling));
    if (!instances[0]->ready()) {
        state.SkipWithError("the plug-in is not installed");
        return;
    }
    AlignedFloats left(count), right(count), outLeft(count), outRight(count);
    if (instances[0]->audioInputs() == 1) {
        instances.push_back(std::make_unique<Lv2Instance>(world, uri, settings, rolling));
        float* in0[] = {left.data()};
        float* out0[] = {outLeft.data()};
        float* in1[] = {right.data()};
        float* out1[] = {outRight.data()};
        instances[0]->connect(in0, out0);
        instances[1]->connect(in1, out1);
    } else {
        float* in[] = {left.data(), right.data()};
        float* out[] = {outLeft.data(), outRight.data()};
        instances[0]->connect(in, out);
    }
    ChannelPool noise(count);
    const double beatsPerBlock = count * 125.0 / 60.0 / kRate;
    double beat = 0.0;
    for (auto _ : state) {
        noise.fill(left.data(), right.data());
        for (auto& instance : instances) {
            instance->moveTo(beat);
            instance->run(static_cast<uint32_t>(count));
        }
        beat += beatsPerBlock;
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, count);
}

// The machine's Work alone on the same noise, filled as the machine benchmarks fill it: what the
// two differ by is the adapter's own cost.
void workBlocks(benchmark::State& state, const std::string& fullName,
                std::initializer_list<std::pair<const char*, int32_t>> settings) {
    const auto count = static_cast<int32_t>(state.range(0));
    Session session(pluginPath(fullName));
    for (const auto& [parameter, value] : settings) session.machine.setParameter(parameter, value);
    NoisePool noise;
    AlignedFloats interleaved(2 * static_cast<size_t>(count));
    for (auto _ : state) {
        noise.fill(interleaved.data(), count);
        benchmark::DoNotOptimize(session.work(interleaved.data(), count, kModeInputOutput));
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, count);
}

// The drive as the drive benchmarks set it: Threshold 580, -6.0 dB.
const std::map<std::string, float> kDriveControls = {{"Threshold", -6.0f}};

void Lv2_Tarvel(benchmark::State& state) { lv2Blocks(state, buildWorld(), "urn:pelmot:tarvel", {}, false); }
void Lv2_TarvelRolling(benchmark::State& state) { lv2Blocks(state, buildWorld(), "urn:pelmot:tarvel", {}, true); }
void Lv2_TarvelWork(benchmark::State& state) { workBlocks(state, "pelmot Tarvel", {}); }
void Lv2_Brumex(benchmark::State& state) { lv2Blocks(state, buildWorld(), "urn:pelmot:brumex", kDriveControls, false); }
void Lv2_BrumexRolling(benchmark::State& state) {
    lv2Blocks(state, buildWorld(), "urn:pelmot:brumex", kDriveControls, true);
}
void Lv2_BrumexWork(benchmark::State& state) { workBlocks(state, "pelmot Brumex", {{"Threshold", 580}}); }
// Another drive, two mono instances for stereo, at its defaults; skipped where it is not installed.
void Lv2_PeerFastOverdrive(benchmark::State& state) {
    lv2Blocks(state, systemWorld(), "http://plugin.org.uk/swh-plugins/foverdrive", {}, false);
}

const bool kRegistered = [] {
    benchmark::AddCustomContext("LV2 block loops path", lv2::block_loops::kPathNames[lv2::block_loops::widestPath()]);
    return true;
}();

}  // namespace

BENCHMARK(Lv2_Tarvel)->Arg(64);
BENCHMARK(Lv2_TarvelRolling)->Arg(64);
BENCHMARK(Lv2_TarvelWork)->Arg(64);
BENCHMARK(Lv2_Brumex)->Arg(64)->Arg(256);
BENCHMARK(Lv2_BrumexRolling)->Arg(64);
BENCHMARK(Lv2_BrumexWork)->Arg(64)->Arg(256);
BENCHMARK(Lv2_PeerFastOverdrive)->Arg(64)->Arg(256);

}  // namespace pelmot::bench

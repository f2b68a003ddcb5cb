// The LV2 module: each plug-in hosts one machine as the host stand-in does (its Machine, with its
// Callbacks and Helper), cuts the stream into ticks and hands the machine 16-bit-scale blocks.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/machine.h"
#include "machines.h"
#include "ports.h"

namespace pelmot::lv2 {
namespace {

// A control's value as the machine takes it: an integer within the record's range. A host may
// send any float; NaN keeps the last value.
int32_t controlValue(const float* port, int32_t min, int32_t max, int32_t last) {
    const float value = *port;
    if (std::isnan(value)) return last;
    if (value <= static_cast<float>(min)) return min;
    if (value >= static_cast<float>(max)) return max;
    return static_cast<int32_t>(std::lround(value));
}

struct Urids {
    LV2_URID atomBlank, atomObject, atomFloat, atomDouble, atomInt, atomLong;
    LV2_URID timePosition, timeBeatsPerMinute;
};

class Plugin {
public:
    Plugin(const PluginMachine& entry, double sampleRate, const LV2_URID_Map* map);

    void connect(uint32_t port, void* data);
    void activate() { samplesLeft_ = 0; }
    void run(uint32_t frames);

private:
    void readTransport(const LV2_Atom_Object* object);
    void runFrames(uint32_t begin, uint32_t end);
    void startTick();
    void work(uint32_t offset, int32_t count);

    const int32_t sampleRate_;
    Machine machine_;
    const int parameters_;
    const int attributes_;

    const float* inputs_[2] = {nullptr, nullptr};
    float* outputs_[2] = {nullptr, nullptr};
    const LV2_Atom_Sequence* transport_ = nullptr;
    const float* ticksPerBeatPort_ = nullptr;
    std::vector<const float*> controls_;  // parameters, then attributes
    std::vector<int32_t> sent_;           // the value each parameter last went to the machine with
    bool ticked_ = false;                 // the first Tick carries every value
    std::vector<float> frames_;           // kMaxWorkFrames interleaved frames at 16-bit scale

    bool haveUrids_ = false;
    Urids urids_ = {};
    double beatsPerMinute_ = kDefaultBeatsPerMinute;
    int32_t samplesLeft_ = 0;  // frames to the next tick boundary; 0 when a Tick is due
};

Plugin::Plugin(const PluginMachine& entry, double sampleRate, const LV2_URID_Map* map)
    : sampleRate_(static_cast<int32_t>(std::lround(sampleRate))),
      machine_(Library::linked(entry.uri, entry.getInfo, entry.create),
               Timing{sampleRate_, samplesPerTick(sampleRate_, kDefaultBeatsPerMinute, kDefaultTicksPerBeat)}),
      parameters_(machine_.parameterCount()),
      attributes_(machine_.attributeCount()),
      controls_(static_cast<size_t>(parameters_ + attributes_), nullptr),
      sent_(static_cast<size_t>(parameters_), 0),
      frames_(2 * kMaxWorkFrames, 0.0f) {
    if (map != nullptr) {
        haveUrids_ = true;
        urids_ = Urids{map->map(map->handle, LV2_ATOM__Blank),   map->map(map->handle, LV2_ATOM__Object),
                       map->map(map->handle, LV2_ATOM__Float),   map->map(map->handle, LV2_ATOM__Double),
                       map->map(map->handle, LV2_ATOM__Int),     map->map(map->handle, LV2_ATOM__Long),
                       map->map(map->handle, LV2_TIME__Position), map->map(map->handle, LV2_TIME__beatsPerMinute)};
    }
}

void Plugin::connect(uint32_t port, void* data) {
    switch (port) {
        case kInputLeft: inputs_[0] = static_cast<const float*>(data); return;
        case kInputRight: inputs_[1] = static_cast<const float*>(data); return;
        case kOutputLeft: outputs_[0] = static_cast<float*>(data); return;
        case kOutputRight: outputs_[1] = static_cast<float*>(data); return;
        case kTransport: transport_ = static_cast<const LV2_Atom_Sequence*>(data); return;
        case kTicksPerBeat: ticksPerBeatPort_ = static_cast<const float*>(data); return;
        default:
            if (port - kFirstParameter < controls_.size()) controls_[port - kFirstParameter] = static_cast<const float*>(data);
    }
}

// Events cut the block: audio before an event runs under the tempo before it.
void Plugin::run(uint32_t frames) {
    uint32_t done = 0;
    if (transport_ != nullptr && haveUrids_) {
        LV2_ATOM_SEQUENCE_FOREACH(transport_, event) {
            const int64_t when = std::clamp<int64_t>(event->time.frames, done, frames);
            runFrames(done, static_cast<uint32_t>(when));
            done = static_cast<uint32_t>(when);
            if (event->body.type == urids_.atomObject || event->body.type == urids_.atomBlank)
                readTransport(reinterpret_cast<const LV2_Atom_Object*>(&event->body));
        }
    }
    runFrames(done, frames);
}

// A new tempo counts from the next tick boundary; the tick under way keeps its length.
void Plugin::readTransport(const LV2_Atom_Object* object) {
    if (object->body.otype != urids_.timePosition) return;
    const LV2_Atom* tempo = nullptr;
    lv2_atom_object_get(object, urids_.timeBeatsPerMinute, &tempo, 0);
    if (tempo == nullptr) return;
    double value;
    if (tempo->type == urids_.atomFloat) value = reinterpret_cast<const LV2_Atom_Float*>(tempo)->body;
    else if (tempo->type == urids_.atomDouble) value = reinterpret_cast<const LV2_Atom_Double*>(tempo)->body;
    else if (tempo->type == urids_.atomInt) value = reinterpret_cast<const LV2_Atom_Int*>(tempo)->body;
    else if (tempo->type == urids_.atomLong) value = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(tempo)->body);
    else return;
    if (std::isfinite(value) && value > 0.0) beatsPerMinute_ = value;
}

void Plugin::runFrames(uint32_t begin, uint32_t end) {
    while (begin < end) {
        if (samplesLeft_ == 0) startTick();
        const uint32_t count = std::min({end - begin, static_cast<uint32_t>(samplesLeft_),
                                         static_cast<uint32_t>(kMaxWorkFrames)});
        work(begin, static_cast<int32_t>(count));
        samplesLeft_ -= static_cast<int32_t>(count);
        begin += count;
    }
}

// At a tick boundary, as the host stand-in ticks: the values that changed, sentinels for the rest.
void Plugin::startTick() {
    const int32_t ticksPerBeat = controlValue(ticksPerBeatPort_, kMinTicksPerBeat, kMaxTicksPerBeat, kDefaultTicksPerBeat);
    const int32_t length = samplesPerTick(sampleRate_, beatsPerMinute_, ticksPerBeat);
    machine_.setTiming(Timing{sampleRate_, length});

    bool attributesChanged = false;
    for (int i = 0; i < attributes_; ++i) {
        const AttributeInfo& attribute = machine_.attribute(i);
        const int32_t value = controlValue(controls_[static_cast<size_t>(parameters_ + i)], attribute.minValue,
                                           attribute.maxValue, machine_.attributeValue(i));
        if (value == machine_.attributeValue(i)) continue;
        machine_.setAttribute(i, value);
        attributesChanged = true;
    }
    if (attributesChanged) machine_.applyAttributes();

    for (int i = 0; i < parameters_; ++i) {
        const ParameterInfo& parameter = machine_.parameter(i);
        const size_t at = static_cast<size_t>(i);
        const int32_t value = controlValue(controls_[at], parameter.minValue, parameter.maxValue,
                                           ticked_ ? sent_[at] : parameter.defaultValue);
        if (ticked_ && value == sent_[at]) continue;
        machine_.setParameter(i, value);
        sent_[at] = value;
    }
    machine_.tick();
    ticked_ = true;
    samplesLeft_ = length;
}

// Digital silence goes in as a block without input, so that an idle machine costs nothing; a
// machine without output for the block leaves silence.
void Plugin::work(uint32_t offset, int32_t count) {
    float* frames = frames_.data();
    const float* left = inputs_[0] + offset;
    const float* right = inputs_[1] + offset;
    bool silent = true;
    for (int32_t i = 0; i < count; ++i) {
        silent = silent && left[i] == 0.0f && right[i] == 0.0f;
        frames[2 * i] = left[i] * kFullScale;
        frames[2 * i + 1] = right[i] * kFullScale;
    }
    // Inputs are read in full before outputs are written: they may be the same buffers.
    const int32_t mode = silent ? kModeOutput : kModeInput | kModeOutput;
    float* outLeft = outputs_[0] + offset;
    float* outRight = outputs_[1] + offset;
    if (machine_.work(frames, count, mode)) {
        for (int32_t i = 0; i < count; ++i) {
            outLeft[i] = frames[2 * i] / kFullScale;
            outRight[i] = frames[2 * i + 1] / kFullScale;
        }
    } else {
        std::fill(outLeft, outLeft + count, 0.0f);
        std::fill(outRight, outRight + count, 0.0f);
    }
}

const PluginMachine* entryFor(const LV2_Descriptor* descriptor) {
    for (const PluginMachine& entry : kPluginMachines)
        if (std::strcmp(entry.uri, descriptor->URI) == 0) return &entry;
    return nullptr;
}

// Host's instantiation context (not real-time): allocates everything the plug-in will use.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate, const char*,
                       const LV2_Feature* const* features) {
    const PluginMachine* entry = entryFor(descriptor);
    if (entry == nullptr) return nullptr;
    const LV2_URID_Map* map = nullptr;
    lv2_features_query(features, LV2_URID__map, &map, false, nullptr);
    try {
        return new Plugin(*entry, sampleRate, map);
    } catch (...) {
        return nullptr;  // no memory, or a machine the host stand-in refuses: no plug-in
    }
}

// Audio context as well as any other (real-time): stores the pointer and nothing else.
void connectPort(LV2_Handle instance, uint32_t port, void* data) { static_cast<Plugin*>(instance)->connect(port, data); }

// Host's instantiation context: the next run() begins with a tick.
void activate(LV2_Handle instance) { static_cast<Plugin*>(instance)->activate(); }

// Real-time audio context: no allocation, no locks, no I/O.
void run(LV2_Handle instance, uint32_t frames) { static_cast<Plugin*>(instance)->run(frames); }

// Host's instantiation context: releases the machine and everything instantiate() allocated.
void cleanup(LV2_Handle instance) { delete static_cast<Plugin*>(instance); }

// Any context: the plug-ins offer no extension interfaces.
const void* extensionData(const char*) { return nullptr; }

constexpr LV2_Descriptor descriptorOf(const PluginMachine& entry) {
    return LV2_Descriptor{entry.uri, instantiate, connectPort, activate, run, nullptr, cleanup, extensionData};
}

const LV2_Descriptor kDescriptors[] = {descriptorOf(kPluginMachines[0]), descriptorOf(kPluginMachines[1])};
static_assert(sizeof kDescriptors / sizeof kDescriptors[0] == kPluginMachineCount, "one descriptor per machine");

}  // namespace
}  // namespace pelmot::lv2

// Any context: the host's discovery of the plug-ins.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    using pelmot::lv2::kDescriptors;
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}

// The LV2 module: each plug-in hosts one machine as the host stand-in does, through the hosting
// core's Machine (with its Callbacks and Helper), cuts the stream into ticks and hands the machine
// 16-bit-scale blocks. run() uses only the core's real-time subset (host/machine.h).
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "block_loops.h"
#include "host/machine.h"
#include "machines.h"
#include "ports.h"
#include "samples.h"

namespace pelmot::lv2 {
namespace {

struct Urids {
    LV2_URID atomBlank, atomObject, atomFloat, atomDouble, atomInt, atomLong;
    LV2_URID timePosition, timeBeatsPerMinute, timeSpeed, timeBeat, timeBarBeat, timeBar, timeBeatsPerBar;
};

// The first float of `buffer` on an `alignment`-byte boundary.
float* alignedIn(std::vector<float>& buffer, size_t alignment) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.data());
    return buffer.data() + (uintptr_t(0) - start) % alignment / sizeof(float);
}

// A control port's value; NaN for a port the host left unconnected, which keeps the last value.
float portValue(const float* port) { return port != nullptr ? *port : NAN; }

// lv2:enabled and lv2:toggled: above zero is on. An unconnected port (NaN) is on.
bool isOn(const float* port) { return !(portValue(port) <= 0.0f); }

class Plugin {
public:
    Plugin(const PluginMachine& entry, double sampleRate, const LV2_URID_Map* map);

    void connect(uint32_t port, void* data);
    void activate();
    void run(uint32_t frames) noexcept;

private:
    std::unique_ptr<Machine> makeMachine() const;
    void findGains();
    void applyChanges() noexcept;
    void stepGlides(int32_t frames) noexcept;
    void endGlides() noexcept;
    bool number(const LV2_Atom* atom, double& value) const;
    void readTransport(const LV2_Atom_Object* object);
    double tempo() const { return speed_ > 0.0 ? beatsPerMinute_ * speed_ : beatsPerMinute_; }
    double beatNow() const;
    int32_t gridBoundary(int64_t minimum) const;
    void runFrames(uint32_t begin, uint32_t end);
    void startTick();
    void work(uint32_t offset, int32_t count);

    const PluginMachine& entry_;
    const block_loops::Loops& loops_;  // the block loops' build for this processor
    const int32_t sampleRate_;
    const std::shared_ptr<Library> library_;
    std::unique_ptr<Machine> machine_;
    bool used_ = false;  // ticked since it was made: activate() makes a fresh one
    const int parameters_;
    std::vector<ControlScale> scales_;
    std::vector<ControlTiming> timings_;
    int retimed_ = -1;

    const float* inputs_[2] = {nullptr, nullptr};
    float* outputs_[2] = {nullptr, nullptr};
    const LV2_Atom_Sequence* transport_ = nullptr;
    const float* enabledPort_ = nullptr;
    const float* ticksPerBeatPort_ = nullptr;
    const float* resetPort_ = nullptr;
    std::vector<const float*> controls_;
    std::vector<int32_t> sent_;  // the value each parameter last went to the machine with
    // The parameters read between ticks (those not AtTick), each with the port's bits at its last
    // reading, so that a control left alone costs a comparison a block, not a conversion. The
    // reading holds while sent_ still holds the value it gave: a Tick that sends values forgets
    // them all.
    struct Reading {
        int32_t parameter;
        uint64_t key;  // kKnown | the port's bits; 0 before the first reading
    };
    static constexpr uint64_t kKnown = uint64_t(1) << 32;
    std::vector<Reading> readings_;
    bool ticked_ = false;  // the first Tick carries every value
    // kMaxWorkFrames interleaved frames at 16-bit scale (frames_), and the same frames as they
    // came, for the bypass fade (input_), each from a 64-byte boundary in buffers_. The machines'
    // and the block loops' vectors move up to 64 bytes at a time, which off that boundary
    // straddle cache lines (bench/README.md, "Small blocks"); a vector's buffer is only 16-byte
    // aligned.
    static constexpr size_t kBufferAlignment = 64;
    static constexpr size_t kBufferFloats = 2 * kMaxWorkFrames;
    static_assert(kBufferFloats * sizeof(float) % kBufferAlignment == 0, "input_ on a boundary too");
    std::vector<float> buffers_;
    float* frames_;
    float* input_;

    bool haveUrids_ = false;
    Urids urids_ = {};
    // LV2 pads every atom to 64 bits, so that an object's 64-bit numbers can be read in place.
    static constexpr size_t kAtomAlignment = 8;
    alignas(kAtomAlignment) unsigned char event_[1024];  // an event body that lay off that boundary

    // The clock. Without a musical position from the host ticks run free from the first frame;
    // with one, while the transport rolls, tick boundaries lie on the host's beat grid.
    double beatsPerMinute_ = kDefaultBeatsPerMinute;
    double speed_ = 1.0;
    int32_t ticksPerBeat_ = kDefaultTicksPerBeat;  // of the tick under way
    int32_t tickLength_ = 0;                       // samples per tick as the machine has it
    int32_t samplesLeft_ = 0;                      // to the next tick boundary; 0 when a Tick is due
    int64_t framesIntoTick_ = 0;
    bool grid_ = false;
    double anchorBeat_ = 0.0;  // the host's beat at the frame of its last position
    int64_t sinceAnchor_ = 0;

    // The bypass fade: fadeLength_ is fully on, 0 passes the input through.
    const int32_t fadeLength_;
    int32_t fade_;
    bool enabled_ = true;
    bool resetHigh_ = false;

    // Level changes glide: the machine's gain field goes from its value when the change came to
    // the one its Tick computed, in steps of kGlideStepFrames, over glideLength_ frames.
    const int32_t glideLength_;
    std::vector<float*> gains_;  // per parameter: the machine's gain field of a level, else null
    std::vector<float> glideFrom_, glideTo_;
    std::vector<int32_t> glideLeft_;  // frames to go; 0 for none, kGlideStarting while it starts
    bool gliding_ = false;
    DelayClear clear_ = {};  // a Reset under way, for a machine with history
};

Plugin::Plugin(const PluginMachine& entry, double sampleRate, const LV2_URID_Map* map)
    : entry_(entry),
      loops_(block_loops::loopsFor(block_loops::widestPath())),
      sampleRate_(static_cast<int32_t>(std::lround(sampleRate))),
      library_(Library::linked(entry.uri, entry.getInfo, entry.create)),
      machine_(makeMachine()),
      parameters_(machine_->parameterCount()),
      controls_(static_cast<size_t>(parameters_), nullptr),
      sent_(static_cast<size_t>(parameters_), 0),
      buffers_(2 * kBufferFloats + kBufferAlignment / sizeof(float), 0.0f),
      frames_(alignedIn(buffers_, kBufferAlignment)),
      input_(frames_ + kBufferFloats),
      fadeLength_(std::max<int32_t>(1, static_cast<int32_t>(std::lround(sampleRate_ * kBypassFadeSeconds)))),
      fade_(fadeLength_),
      glideLength_(std::max<int32_t>(1, static_cast<int32_t>(std::lround(sampleRate_ * kGlideSeconds)))),
      glideFrom_(static_cast<size_t>(parameters_), 0.0f),
      glideTo_(static_cast<size_t>(parameters_), 0.0f),
      glideLeft_(static_cast<size_t>(parameters_), 0) {
    for (int i = 0; i < parameters_; ++i) {
        const ControlRow* row = entry.row(machine_->parameter(i).name);
        scales_.push_back(row != nullptr ? row->scale : kCountScale);
        timings_.push_back(row != nullptr ? row->timing : ControlTiming::AtTick);
        if (timings_.back() != ControlTiming::AtTick) readings_.push_back(Reading{i, 0});
    }
    findGains();
    if (entry.retimedParameter != nullptr) retimed_ = machine_->parameterIndex(entry.retimedParameter);
    if (map != nullptr) {
        haveUrids_ = true;
        auto id = [map](const char* uri) { return map->map(map->handle, uri); };
        urids_ =
            Urids{id(LV2_ATOM__Blank),      id(LV2_ATOM__Object), id(LV2_ATOM__Float),    id(LV2_ATOM__Double),
                  id(LV2_ATOM__Int),        id(LV2_ATOM__Long),   id(LV2_TIME__Position), id(LV2_TIME__beatsPerMinute),
                  id(LV2_TIME__speed),      id(LV2_TIME__beat),   id(LV2_TIME__barBeat),  id(LV2_TIME__bar),
                  id(LV2_TIME__beatsPerBar)};
    }
}

const int32_t kGlideStarting = -1;

void Plugin::findGains() {
    gains_.assign(static_cast<size_t>(parameters_), nullptr);
    for (int i = 0; i < parameters_; ++i)
        if (timings_[static_cast<size_t>(i)] == ControlTiming::Glide && entry_.gain != nullptr)
            gains_[static_cast<size_t>(i)] = entry_.gain(machine_->object(), i);
}

std::unique_ptr<Machine> Plugin::makeMachine() const {
    return std::make_unique<Machine>(library_, timingAt(sampleRate_, kDefaultBeatsPerMinute, kDefaultTicksPerBeat));
}

void Plugin::connect(uint32_t port, void* data) {
    const float* control = static_cast<const float*>(data);
    switch (port) {
        case kInputLeft:
            inputs_[0] = static_cast<const float*>(data);
            return;
        case kInputRight:
            inputs_[1] = static_cast<const float*>(data);
            return;
        case kOutputLeft:
            outputs_[0] = static_cast<float*>(data);
            return;
        case kOutputRight:
            outputs_[1] = static_cast<float*>(data);
            return;
        case kTransport:
            transport_ = static_cast<const LV2_Atom_Sequence*>(data);
            return;
        case kEnabled:
            enabledPort_ = control;
            return;
        case kTicksPerBeat:
            ticksPerBeatPort_ = control;
            return;
        default:
            if (port - kFirstParameter < controls_.size())
                controls_[port - kFirstParameter] = control;
            else if (port == resetPort(machine_->info()) && entry_.resetCommand >= 0)
                resetPort_ = control;
    }
}

// Everything that depends on what came before starts again, the machine's history included: a
// second export of a song must not begin with the first one's echoes.
void Plugin::activate() {
    if (used_) {
        try {
            machine_ = makeMachine();
            used_ = false;
            clear_.active = false;
            findGains();
        } catch (...) {
            // No memory for a fresh one: the old one, silenced, is the next best.
            if (entry_.silence != nullptr) entry_.silence(machine_->object(), &clear_);
        }
    }
    ticked_ = false;
    std::fill(glideLeft_.begin(), glideLeft_.end(), 0);
    gliding_ = false;
    beatsPerMinute_ = kDefaultBeatsPerMinute;
    speed_ = 1.0;
    ticksPerBeat_ = kDefaultTicksPerBeat;
    tickLength_ = 0;
    samplesLeft_ = 0;
    framesIntoTick_ = 0;
    grid_ = false;
    anchorBeat_ = 0.0;
    sinceAnchor_ = 0;
    enabled_ = isOn(enabledPort_);
    fade_ = enabled_ ? fadeLength_ : 0;
    resetHigh_ = portValue(resetPort_) > 0.0f;
}

// Events cut the block: audio before an event runs under the clock before it.
//
// Some hosts (jalv 1.6) place the sequence 4 bytes off an 8-byte boundary, where its events'
// 64-bit times cannot be read in place: each event is copied out, and a body that is not aligned
// into event_, which is. A body too large for it is no position and is skipped.
void Plugin::run(uint32_t frames) noexcept {
    const bool resetHigh = portValue(resetPort_) > 0.0f;
    if (resetHigh && !resetHigh_) {
        if (entry_.startClear != nullptr)
            entry_.startClear(machine_->object(), &clear_);
        else
            machine_->runCommand(entry_.resetCommand);
    }
    resetHigh_ = resetHigh;
    enabled_ = isOn(enabledPort_);
    applyChanges();

    uint32_t done = 0;
    if (transport_ != nullptr && haveUrids_) {
        const auto* sequence = reinterpret_cast<const unsigned char*>(transport_);
        LV2_Atom atom;
        std::memcpy(&atom, sequence, sizeof atom);
        const unsigned char* body = sequence + sizeof(LV2_Atom);
        for (uint32_t at = sizeof(LV2_Atom_Sequence_Body);
             at <= atom.size && atom.size - at >= sizeof(LV2_Atom_Event);) {
            LV2_Atom_Event event;
            std::memcpy(&event, body + at, sizeof event);
            if (event.body.size > atom.size - at - sizeof event) break;
            const int64_t when = std::clamp<int64_t>(event.time.frames, done, frames);
            runFrames(done, static_cast<uint32_t>(when));
            done = static_cast<uint32_t>(when);
            if ((event.body.type == urids_.atomObject || event.body.type == urids_.atomBlank) &&
                sizeof(LV2_Atom) + event.body.size <= sizeof event_) {
                const unsigned char* object = body + at + offsetof(LV2_Atom_Event, body);
                if (reinterpret_cast<uintptr_t>(object) % kAtomAlignment != 0) {
                    std::memcpy(event_, object, sizeof(LV2_Atom) + event.body.size);
                    object = event_;
                }
                readTransport(reinterpret_cast<const LV2_Atom_Object*>(object));
            }
            at += lv2_atom_pad_size(static_cast<uint32_t>(sizeof event) + event.body.size);
        }
    }
    runFrames(done, frames);
}

// Controls changed since the machine last got them take effect at the start of this block, as a
// Tick between ticks that carries only them; the rest wait for the next tick (ControlTiming). The
// first Tick carries every value.
void Plugin::applyChanges() noexcept {
    if (!ticked_) return;
    bool changed = false;
    for (Reading& reading : readings_) {
        const size_t at = static_cast<size_t>(reading.parameter);
        // rawValue depends on the last value only for a NaN, which gives the last value back:
        // while sent_ is unchanged, the same bits give the same value again.
        const float control = portValue(controls_[at]);
        const uint64_t key = kKnown | bitsOf(control);
        if (reading.key == key) continue;
        reading.key = key;
        const ParameterInfo& parameter = *machine_->info().parameters[reading.parameter];
        const int32_t value = rawValue(scales_[at], control, parameter.minValue, parameter.maxValue, sent_[at]);
        if (value == sent_[at]) continue;
        machine_->setCheckedParameter(reading.parameter, value);
        sent_[at] = value;
        changed = true;
        if (gains_[at] != nullptr) {
            glideFrom_[at] = *gains_[at];  // where a glide under way has got to
            glideLeft_[at] = kGlideStarting;
        }
    }
    if (!changed) return;
    TickHold hold = {};
    if (entry_.holdTick != nullptr) entry_.holdTick(machine_->object(), &hold);
    machine_->tick();
    if (entry_.restoreTick != nullptr) entry_.restoreTick(machine_->object(), &hold);
    for (int i = 0; i < parameters_; ++i) {
        const size_t at = static_cast<size_t>(i);
        if (glideLeft_[at] != kGlideStarting) continue;
        glideTo_[at] = *gains_[at];
        *gains_[at] = glideFrom_[at];
        glideLeft_[at] = glideLength_;
        gliding_ = true;
    }
}

// Before the next `frames` frames: each gain a step further, linearly in the gain, and exactly
// the Tick's value once the glide is over.
void Plugin::stepGlides(int32_t frames) noexcept {
    gliding_ = false;
    for (size_t at = 0; at < glideLeft_.size(); ++at) {
        if (glideLeft_[at] <= 0) continue;
        glideLeft_[at] = std::max(0, glideLeft_[at] - frames);
        const double toGo = static_cast<double>(glideLeft_[at]) / glideLength_;
        *gains_[at] =
            glideLeft_[at] == 0
                ? glideTo_[at]
                : static_cast<float>(glideTo_[at] + toGo * (static_cast<double>(glideFrom_[at]) - glideTo_[at]));
        gliding_ = gliding_ || glideLeft_[at] > 0;
    }
}

void Plugin::endGlides() noexcept {
    for (size_t at = 0; at < glideLeft_.size(); ++at) {
        if (glideLeft_[at] <= 0) continue;
        glideLeft_[at] = 0;
        *gains_[at] = glideTo_[at];
    }
    gliding_ = false;
}

bool Plugin::number(const LV2_Atom* atom, double& value) const {
    if (atom == nullptr) return false;
    if (atom->type == urids_.atomFloat)
        value = reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    else if (atom->type == urids_.atomDouble)
        value = reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
    else if (atom->type == urids_.atomInt)
        value = reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
    else if (atom->type == urids_.atomLong)
        value = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
    else
        return false;
    return std::isfinite(value);
}

double Plugin::beatNow() const {
    return anchorBeat_ + static_cast<double>(sinceAnchor_) * tempo() / (60.0 * sampleRate_);
}

// Free-running, a new tempo counts from the next tick boundary and the tick under way keeps its
// length. On the grid the tick under way ends on the grid as it now lies: after a relocate, a
// tempo change or the start of the transport, the ticks follow the host.
void Plugin::readTransport(const LV2_Atom_Object* object) {
    if (object->body.otype != urids_.timePosition) return;
    // One pass over the properties, the first one with a key taking it, as lv2_atom_object_get
    // takes them; its walk of the variadic key list for every property cost more than the rest of
    // this function, in every block that brings a position. A key the map could not give (0)
    // matches nothing.
    enum Key { kTempo, kSpeed, kBeat, kBarBeat, kBar, kBeatsPerBar, kKeyCount };
    const LV2_URID keys[kKeyCount] = {urids_.timeBeatsPerMinute, urids_.timeSpeed, urids_.timeBeat,
                                      urids_.timeBarBeat,        urids_.timeBar,   urids_.timeBeatsPerBar};
    const LV2_Atom* found[kKeyCount] = {};
    LV2_ATOM_OBJECT_FOREACH(object, property) {
        for (int k = 0; k < kKeyCount; ++k) {
            if (property->key == keys[k] && property->key != 0 && found[k] == nullptr) {
                found[k] = &property->value;
                break;
            }
        }
    }
    const LV2_Atom *tempo = found[kTempo], *speed = found[kSpeed], *beat = found[kBeat], *barBeat = found[kBarBeat],
                   *bar = found[kBar], *beatsPerBar = found[kBeatsPerBar];
    double value;
    const double beatsPerMinute = number(tempo, value) && value > 0.0 ? value : beatsPerMinute_;
    const double newSpeed = number(speed, value) ? value : speed_;

    double position = 0.0;
    bool havePosition = number(beat, position);
    if (!havePosition && number(barBeat, position)) {
        havePosition = true;
        double bars, length;
        if (number(bar, bars) && number(beatsPerBar, length)) position += bars * length;
    }
    // The grid under way is anchored where it has got to, at the tempo it ran at, unless this
    // position anchors it anew (as a rolling host's does in every block).
    if (grid_ && !(newSpeed > 0.0 && havePosition)) {
        anchorBeat_ = beatNow();
        sinceAnchor_ = 0;
    }
    beatsPerMinute_ = beatsPerMinute;
    speed_ = newSpeed;
    if (!(speed_ > 0.0)) {
        grid_ = false;
    } else if (havePosition) {
        grid_ = true;
        anchorBeat_ = position;
        sinceAnchor_ = 0;
    }
    if (grid_ && ticked_) samplesLeft_ = gridBoundary(std::max<int64_t>(0, tickLength_ / 2 - framesIntoTick_));
}

// Frames from now to the first grid point at least `minimum` frames away. A grid point is due at
// the first frame at or after it; one less than half a tick after the last boundary belongs to
// that boundary, so that rounding never makes a tick of a frame or two.
int32_t Plugin::gridBoundary(int64_t minimum) const {
    const double framesPerTick = tickLength(sampleRate_, tempo(), ticksPerBeat_);
    const double now = beatNow() * ticksPerBeat_;
    if (!(framesPerTick > 1e-3 && framesPerTick < 1e12) || !std::isfinite(now))
        return tickLength_ > 0 ? tickLength_ : 1;
    auto frameOf = [&](double point) { return std::ceil((point - now) * framesPerTick - 1e-6); };
    double point = std::floor(now + static_cast<double>(minimum) / framesPerTick) - 1.0;
    for (int i = 0; i < 4 && frameOf(point) < static_cast<double>(minimum); ++i) point += 1.0;
    const double frames = std::max(frameOf(point), static_cast<double>(minimum));
    return frames >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(frames);
}

void Plugin::runFrames(uint32_t begin, uint32_t end) {
    while (begin < end) {
        if (samplesLeft_ == 0) startTick();
        const uint32_t count =
            std::min({end - begin, static_cast<uint32_t>(samplesLeft_), static_cast<uint32_t>(kMaxWorkFrames)});
        work(begin, static_cast<int32_t>(count));
        samplesLeft_ -= static_cast<int32_t>(count);
        framesIntoTick_ += count;
        sinceAnchor_ += count;
        begin += count;
    }
}

// At a tick boundary, as the host stand-in ticks: the values that changed, sentinels for the rest.
void Plugin::startTick() {
    ticksPerBeat_ =
        rawValue(kCountScale, portValue(ticksPerBeatPort_), kMinTicksPerBeat, kMaxTicksPerBeat, ticksPerBeat_);
    const Timing timing = timingAt(sampleRate_, tempo(), ticksPerBeat_);
    const bool retime = ticked_ && timing.samplesPerTick != tickLength_;
    tickLength_ = timing.samplesPerTick;
    machine_->setTiming(timing);

    bool sent = false;
    for (int i = 0; i < parameters_; ++i) {
        const ParameterInfo& parameter = *machine_->info().parameters[i];
        const size_t at = static_cast<size_t>(i);
        const int32_t value = rawValue(scales_[at], portValue(controls_[at]), parameter.minValue, parameter.maxValue,
                                       ticked_ ? sent_[at] : parameter.defaultValue);
        if (ticked_ && value == sent_[at] && !(retime && i == retimed_)) continue;
        machine_->setCheckedParameter(i, value);  // rawValue keeps it within the record's range
        sent_[at] = value;
        sent = true;
    }
    if (sent)
        for (Reading& reading : readings_) reading.key = 0;
    machine_->tick();
    ticked_ = true;
    used_ = true;
    framesIntoTick_ = 0;
    samplesLeft_ = grid_ ? gridBoundary(std::max<int32_t>(1, tickLength_ / 2)) : tickLength_;
}

// Digital silence goes in as a block without input, so that an idle machine costs nothing; a
// machine without output for the block leaves silence. Switched off and faded out, the machine
// is not run at all, and it starts again from silence.
void Plugin::work(uint32_t offset, int32_t count) {
    float* frames = frames_;
    float* input = input_;
    const float* left = inputs_[0] + offset;
    const float* right = inputs_[1] + offset;
    // Inputs are read in full before outputs are written: they may be the same buffers. Fully
    // on, the machine's frames go straight to the host's buffers, scaled on the way, and the input
    // as it came is not needed.
    const bool direct = fade_ == fadeLength_ && enabled_;
    const bool heard =
        direct ? loops_.take(left, right, count, frames) : loops_.takeKeepingInput(left, right, count, frames, input);
    float* outLeft = outputs_[0] + offset;
    float* outRight = outputs_[1] + offset;
    if (fade_ == 0 && !enabled_) {
        endGlides();
        for (int32_t i = 0; i < count; ++i) {
            outLeft[i] = input[2 * i];
            outRight[i] = input[2 * i + 1];
        }
        return;
    }

    // While a level glides, Work goes in steps, the gain set afresh before each.
    const int32_t mode = heard ? kModeInput | kModeOutput : kModeOutput;
    for (int32_t done = 0; done < count;) {
        const int32_t part = gliding_ ? std::min(count - done, kGlideStepFrames) : count - done;
        if (gliding_) stepGlides(part);
        if (clear_.active) entry_.continueClear(machine_->object(), &clear_, part);
        float* const at = frames + 2 * done;
        // A block without output is silence, which the scaling leaves as it is.
        if (!machine_->work(at, part, mode)) std::fill(at, at + 2 * part, 0.0f);
        if (direct)
            loops_.give(at, part, outLeft + done, outRight + done);
        else
            loops_.scale(at, 2 * part);
        done += part;
    }
    if (direct) return;

    // A linear crossfade, one step a frame; at either end exactly one of the two signals.
    const int32_t step = enabled_ ? 1 : -1;
    for (int32_t i = 0; i < count; ++i) {
        fade_ = std::clamp(fade_ + step, 0, fadeLength_);
        const double wet = static_cast<double>(fade_) / fadeLength_;
        for (int c = 0; c < 2; ++c) {
            const float in = input[2 * i + c], processed = frames[2 * i + c];
            const float out = fade_ == fadeLength_ ? processed
                              : fade_ == 0         ? in
                                           : static_cast<float>(in + wet * (static_cast<double>(processed) - in));
            (c == 0 ? outLeft : outRight)[i] = flushed(out);
        }
    }
    if (fade_ == 0 && entry_.silence != nullptr) entry_.silence(machine_->object(), &clear_);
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
void connectPort(LV2_Handle instance, uint32_t port, void* data) {
    static_cast<Plugin*>(instance)->connect(port, data);
}

// Host's instantiation context: may allocate a fresh machine.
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

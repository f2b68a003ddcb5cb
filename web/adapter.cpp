// The page's way into the machines: both of them linked into one WebAssembly module and hosted by
// the hosting core's Machine, exactly as the tick host drives them. Two ways to run a chain:
//
//  - pelmot_render: pelmot-render's own Render over the page's input, start to end in one call
//    (the offline render and its WAV file);
//  - a Session: the same blocks and ticks, pulled a few frames at a time by the audio worklet,
//    with parameter, tempo and command changes arriving while it plays.
//
// Samples cross this boundary as interleaved stereo floats at 16-bit scale (32767 is full scale),
// and the session's output as floats at 1.0 full scale, divided as pelmot-render divides before
// writing a float file, so that both give the same bits.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/machine.h"
#include "host/presets.h"
#include "lv2/machines.h"
#include "tools/render/demo.h"
#include "tools/render/render.h"
#include "tools/render/settings.h"

// The render's progress, to the module's onRenderProgress where the page's worker set one.
EM_JS(void, pelmot_report_progress, (double frames), {
    if (Module["onRenderProgress"]) Module["onRenderProgress"](frames);
});

namespace pelmot::web {
namespace {

using render::Chain;

struct Kind {
    char letter;  // how the page names the machine in a chain ("BT": Brumex, then Tarvel)
    GetInfoFunction getInfo;
    CreateMachineFunction create;
    void (*silence)(MachineInterface*);  // back to silence, values kept; null without history
};
const Kind kKinds[] = {{'T', DelayInfo, CreateDelay, SilenceDelay}, {'B', DriveInfo, CreateDrive, nullptr}};

std::shared_ptr<Library> library(char letter) {
    static std::shared_ptr<Library> libraries[2];
    for (size_t i = 0; i < 2; ++i) {
        if (kKinds[i].letter != letter) continue;
        if (!libraries[i])
            libraries[i] = Library::linked(kKinds[i].getInfo()->fullName, kKinds[i].getInfo, kKinds[i].create);
        return libraries[i];
    }
    return nullptr;
}

// One machine of each kind that only answers questions: descriptions and value texts.
Machine& describer(char letter) {
    static std::unique_ptr<Machine> machines[2];
    const size_t i = letter == 'T' ? 0 : 1;
    if (!machines[i]) machines[i] = std::make_unique<Machine>(library(kKinds[i].letter));
    return *machines[i];
}

// A chain from its letters, each machine given its values: for machine k, `values` holds its
// parameters in record order, then its attributes. Values were checked against the records by the
// page; one outside its range would end the module, as any host error does here.
Chain makeChain(const std::string& letters, Timing timing, const int32_t* values) {
    Chain chain;
    for (char letter : letters) {
        if (!library(letter)) continue;
        chain.push_back(std::make_unique<Machine>(library(letter), timing));
        Machine& machine = *chain.back();
        for (int i = 0; i < machine.parameterCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Parameter, i, *values++});
        for (int i = 0; i < machine.attributeCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Attribute, i, *values++});
    }
    return chain;
}

// The page's input: the demo or a decoded file, at 16-bit scale.
struct Input {
    std::vector<float> stereo;
    int32_t samplesPerSecond = render::DemoSource::kRate;
};
Input input;

class InputSource : public render::Source {
public:
    explicit InputSource(const Input& in) : in_(in) {}
    int samplesPerSecond() const override { return in_.samplesPerSecond; }
    int64_t frames() const override { return static_cast<int64_t>(in_.stereo.size() / 2); }
    render::SampleFormat naturalFormat() const override { return render::SampleFormat::Float; }
    int64_t read(float* stereo, int64_t count) override {
        const size_t n = std::min(static_cast<size_t>(count), in_.stereo.size() / 2 - position_);
        std::copy_n(in_.stereo.begin() + static_cast<std::ptrdiff_t>(2 * position_), 2 * n, stereo);
        position_ += n;
        return static_cast<int64_t>(n);
    }

private:
    const Input& in_;
    size_t position_ = 0;
};

std::vector<float> rendered;
render::RenderResult renderResult;
std::string text;

int64_t tailFrames(double seconds, int32_t rate) {
    return static_cast<int64_t>(std::min(std::round(std::max(seconds, 0.0) * rate), 1e18));
}

// The live chain. Blocks are formed as Render forms them: a Tick on every machine of the chain at
// each tick boundary, then blocks of at most `blockFrames` that never cross the next boundary, one
// cut short where the input ends, then blocks without input until no machine heard has output or
// the tail limit is reached. The worklet's fixed 128-frame quanta are served from the last block
// formed, so its output is the offline render's, frame for frame, while nothing is switched.
//
// The session holds one machine of each kind from the start, so that nothing is allocated while it
// plays: the chain is an order over them. A machine that leaves the chain keeps its values; one
// that joins starts from silence. A bypassed machine keeps running and its input passes on, so
// that switching back is heard at once; bypasses cross-fade over 5 ms, and a new order or a stop
// is reached through a 5 ms fade to silence and back. Each frame of output carries the chain's
// input beside it (out left, out right, in left, in right), for the page's input meter.
class Session {
public:
    static constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];
    // The most frames one call of process() serves: the audio thread's quantum and more.
    static constexpr int32_t kMostFrames = 1024;

    // `values`: every kind's parameters and attributes, in the order of kKinds.
    Session(const std::string& letters, int32_t rate, double bpm, int32_t ticksPerBeat, int32_t blockFrames,
            double tailSeconds, const int32_t* values, const std::string& bypassed)
        : rate_(rate),
          blockFrames_(std::max(blockFrames, 1)),
          tailLimit_(tailFrames(tailSeconds, rate)),
          samplesPerTick_(samplesPerTick(rate, bpm, ticksPerBeat)),
          rampFrames_(std::max(1, rate / 200)),
          block_(2 * static_cast<size_t>(blockFrames_)),
          in_(block_.size()),
          dry_(block_.size()),
          output_(4 * static_cast<size_t>(kMostFrames)) {
        for (int k = 0; k < kKindCount; ++k) {
            machines_[k] = std::make_unique<Machine>(library(kKinds[k].letter), Timing{rate_, samplesPerTick_});
            Machine& machine = *machines_[k];
            for (int i = 0; i < machine.parameterCount(); ++i)
                render::applySetting(machine, {render::Setting::Kind::Parameter, i, *values++});
            for (int i = 0; i < machine.attributeCount(); ++i)
                render::applySetting(machine, {render::Setting::Kind::Attribute, i, *values++});
        }
        count_ = orderOf(letters, order_);
        for (int k = 0; k < kKindCount; ++k) wet_[k] = Ramp(bypassed.find(kKinds[k].letter) == std::string::npos);
        chainWet_ = Ramp(bypassed.find('*') == std::string::npos);
    }

    Machine* machine(char letter) {
        const int k = kindIndex(letter);
        return k >= 0 ? machines_[k].get() : nullptr;
    }
    void setLoop(bool loop) { loop_ = loop; }
    void setTempo(double bpm, int32_t ticksPerBeat) { pendingTick_ = samplesPerTick(rate_, bpm, ticksPerBeat); }
    // A new order of the machines, reached through silence; the input plays on from where it is.
    void setChain(const char* letters) {
        pendingCount_ = orderOf(letters, pendingOrder_);
        reordering_ = true;
    }
    // A letter for one machine, '*' for the whole chain.
    void setBypass(char letter, bool bypass) {
        if (letter == '*') chainWet_.target = bypass ? 0.0f : 1.0f;
        if (const int k = kindIndex(letter); k >= 0) wet_[k].target = bypass ? 0.0f : 1.0f;
    }
    // Fades out from the next block on, then finishes: a stop without a click.
    void stop() { stopping_ = true; }
    bool finished() const { return finished_; }
    int64_t position() const { return position_; }

    // `count` frames (at most kMostFrames) of output and input at 1.0 full scale, four floats a
    // frame; silence once the chain has finished.
    const float* process(int32_t count) {
        count = std::clamp(count, 0, kMostFrames);
        for (int32_t at = 0; at < count;) {
            if (used_ == formed_ && !formBlock()) {
                std::fill(output_.begin() + 4 * at, output_.begin() + 4 * count, 0.0f);
                break;
            }
            const int32_t n = std::min(count - at, formed_ - used_);
            for (int32_t i = 0; i < n; ++i) {
                const size_t from = 2 * static_cast<size_t>(used_ + i), to = 4 * static_cast<size_t>(at + i);
                output_[to] = block_[from] / render::kFullScale;
                output_[to + 1] = block_[from + 1] / render::kFullScale;
                output_[to + 2] = in_[from] / render::kFullScale;
                output_[to + 3] = in_[from + 1] / render::kFullScale;
            }
            used_ += n;
            at += n;
        }
        return output_.data();
    }

private:
    // A gain that moves to its target by one step a frame; exactly 0 or 1 at rest.
    struct Ramp {
        Ramp() = default;
        explicit Ramp(bool on) : value(on ? 1.0f : 0.0f), target(value) {}
        float value = 1.0f, target = 1.0f;
        bool resting() const { return value == target; }
        void advance(float step) {
            value = value < target ? std::min(target, value + step) : std::max(target, value - step);
        }
    };

    static int kindIndex(char letter) {
        for (int k = 0; k < kKindCount; ++k)
            if (kKinds[k].letter == letter) return k;
        return -1;
    }
    static int orderOf(const char* letters, int* order) {
        int count = 0;
        for (; *letters != '\0' && count < kKindCount; ++letters) {
            const int k = kindIndex(*letters);
            bool seen = false;
            for (int i = 0; i < count; ++i) seen = seen || order[i] == k;
            if (k >= 0 && !seen) order[count++] = k;
        }
        return count;
    }
    static int orderOf(const std::string& letters, int* order) { return orderOf(letters.c_str(), order); }

    // From the module's input, which every session of the instance shares.
    int64_t read(float* stereo, int32_t count) {
        const std::vector<float>& in = input.stereo;
        const int64_t frames = static_cast<int64_t>(in.size() / 2);
        int64_t got = 0;
        while (got < count && frames > 0) {
            if (position_ >= frames) {
                if (!loop_) break;
                position_ = 0;
            }
            const int64_t n = std::min<int64_t>(count - got, frames - position_);
            std::copy_n(in.data() + 2 * position_, 2 * n, stereo + 2 * got);
            position_ += n;
            got += n;
        }
        return got;
    }

    // out = dry + (wet - dry) * gain along the ramp, the wet or the dry itself at rest.
    void mix(float* out, const float* dry, Ramp& ramp, int32_t count) const {
        const float step = 1.0f / static_cast<float>(rampFrames_);
        for (int32_t i = 0; i < count; ++i) {
            const float g = ramp.value;
            if (g == 0.0f) {
                out[2 * i] = dry[2 * i];
                out[2 * i + 1] = dry[2 * i + 1];
            } else if (g != 1.0f) {
                out[2 * i] = dry[2 * i] + (out[2 * i] - dry[2 * i]) * g;
                out[2 * i + 1] = dry[2 * i + 1] + (out[2 * i + 1] - dry[2 * i + 1]) * g;
            }
            ramp.advance(step);
        }
    }

    bool formBlock() {
        used_ = formed_ = 0;
        if (finished_) return false;
        if (reordering_ && level_.value == 0.0f) applyOrder();
        if (leftInTick_ == 0) {
            if (pendingTick_ > 0) {
                samplesPerTick_ = pendingTick_;
                pendingTick_ = 0;
                for (auto& m : machines_) m->setTiming(Timing{rate_, samplesPerTick_});
            }
            for (int i = 0; i < count_; ++i) machines_[order_[i]]->tick();
            leftInTick_ = samplesPerTick_;
        }
        int32_t count = static_cast<int32_t>(std::min<int64_t>(leftInTick_, blockFrames_));
        bool withInput = !inputOver_;
        if (withInput) {
            const int64_t got = read(block_.data(), count);
            if (got < count) inputOver_ = true;
            if (got == 0)
                withInput = false;
            else
                count = static_cast<int32_t>(got);
        }
        if (!withInput) {
            count = static_cast<int32_t>(std::min<int64_t>(count, tailLimit_ - tail_));
            if (count == 0) return finish();
            std::fill(block_.begin(), block_.begin() + 2 * count, 0.0f);
        }
        std::copy_n(block_.begin(), 2 * count, in_.begin());
        bool holdsSignal = withInput, anyOutput = false;
        for (int i = 0; i < count_; ++i) {
            const int k = order_[i];
            Ramp& wet = wet_[k];
            const bool heard = wet.value != 0.0f || !wet.resting();
            const bool inputSignal = holdsSignal;
            if (wet.value != 1.0f || !wet.resting()) std::copy_n(block_.begin(), 2 * count, dry_.begin());
            holdsSignal = machines_[k]->work(block_.data(), count, (holdsSignal ? kModeInput : 0) | kModeOutput);
            if (!holdsSignal) std::fill(block_.begin(), block_.begin() + 2 * count, 0.0f);
            if (heard) anyOutput = anyOutput || holdsSignal;
            // At rest in bypass the next machine gets exactly this one's input, as if it were
            // not in the chain.
            if (!heard) {
                mix(block_.data(), dry_.data(), wet, count);
                holdsSignal = inputSignal;
            } else if (wet.value != 1.0f || !wet.resting()) {
                mix(block_.data(), dry_.data(), wet, count);
                holdsSignal = holdsSignal || inputSignal;
            }
        }
        if (chainWet_.value != 1.0f || !chainWet_.resting()) {
            // The input alone is heard: in the tail there is nothing left to play.
            if (chainWet_.value == 0.0f && chainWet_.resting()) anyOutput = false;
            mix(block_.data(), in_.data(), chainWet_, count);
        }
        if (!withInput && !anyOutput) return finish();
        if (stopping_ || reordering_) level_.target = 0.0f;
        if (level_.value != 1.0f || !level_.resting()) {
            const float step = 1.0f / static_cast<float>(rampFrames_);
            for (int32_t i = 0; i < count; ++i) {
                block_[2 * i] *= level_.value;
                block_[2 * i + 1] *= level_.value;
                level_.advance(step);
            }
            if (stopping_ && level_.value == 0.0f) return finish();
        }
        if (!withInput) tail_ += count;
        leftInTick_ -= count;
        formed_ = count;
        return true;
    }

    // The new order takes over in silence: a machine that joins starts afresh, its values
    // brought by a Tick at once rather than at the next boundary.
    void applyOrder() {
        for (int i = 0; i < pendingCount_; ++i) {
            const int k = pendingOrder_[i];
            bool was = false;
            for (int j = 0; j < count_; ++j) was = was || order_[j] == k;
            if (was) continue;
            if (kKinds[k].silence != nullptr) kKinds[k].silence(machines_[k]->object());
            machines_[k]->tick();
        }
        std::copy_n(pendingOrder_, pendingCount_, order_);
        count_ = pendingCount_;
        reordering_ = false;
        level_.target = 1.0f;
    }

    bool finish() {
        finished_ = true;
        return false;
    }

    int32_t rate_, blockFrames_;
    int64_t tailLimit_;
    int32_t samplesPerTick_, pendingTick_ = 0;
    int32_t rampFrames_;
    std::unique_ptr<Machine> machines_[kKindCount];
    int order_[kKindCount] = {}, pendingOrder_[kKindCount] = {};
    int count_ = 0, pendingCount_ = 0;
    Ramp wet_[kKindCount], chainWet_, level_;
    std::vector<float> block_, in_, dry_, output_;
    int64_t position_ = 0, leftInTick_ = 0, tail_ = 0;
    int32_t formed_ = 0, used_ = 0;
    bool loop_ = false, inputOver_ = false, finished_ = false, stopping_ = false, reordering_ = false;
};

}  // namespace
}  // namespace pelmot::web

using pelmot::web::Session;
namespace web = pelmot::web;

extern "C" {

// Both machines' descriptions (records, value texts, commands) as JSON, Tarvel first.
EMSCRIPTEN_KEEPALIVE const char* pelmot_describe() {
    std::vector<pelmot::MachineDescription> descriptions;
    for (char letter : {'T', 'B'}) descriptions.push_back(pelmot::describe(web::describer(letter)));
    web::text = pelmot::describeJson(descriptions);
    return web::text.c_str();
}

// The machine's own text for a value, "" where it gives none.
EMSCRIPTEN_KEEPALIVE const char* pelmot_format_value(char letter, int parameter, int value) {
    web::text = pelmot::valueText(web::describer(letter), parameter, value).value_or("");
    return web::text.c_str();
}

// What pelmot-render's --set takes back to this very value: the value text when the machine gives
// it to this value alone and it does not read as another raw value, else the value itself.
EMSCRIPTEN_KEEPALIVE const char* pelmot_setting_text(char letter, int parameter, int value) {
    pelmot::Machine& machine = web::describer(letter);
    const auto own = pelmot::valueText(machine, parameter, value);
    web::text = std::to_string(value);
    if (!own || own->empty()) return web::text.c_str();
    const std::string& candidate = *own;
    if (candidate.find_first_not_of("-0123456789") == std::string::npos && candidate != web::text)
        return web::text.c_str();
    const ParameterInfo& p = machine.parameter(parameter);
    for (int32_t v = p.minValue; v <= p.maxValue; ++v)
        if (v != value && pelmot::valueText(machine, parameter, v) == candidate) return web::text.c_str();
    web::text = candidate;
    return web::text.c_str();
}

// What pelmot-render's --set makes of NAME=TEXT for this machine, with the page's `values` (its
// parameters in record order) as the values given before, so that "350ms" counts in the unit the
// page's LengthUnit stands at. Returns 1 and the value in *result, with pelmot_text() holding the
// note on the nearest step if there is one; or 0 with the message in pelmot_text().
EMSCRIPTEN_KEEPALIVE int pelmot_resolve(char letter, const char* name, const char* value, const int32_t* values,
                                        int32_t* result) {
    pelmot::Machine& machine = web::describer(letter);
    try {
        for (int i = 0; i < machine.parameterCount(); ++i)
            pelmot::render::resolveSetting(machine, machine.parameter(i).name, std::to_string(values[i]));
        std::string note;
        *result = pelmot::render::resolveSetting(machine, name, value, &note).value;
        web::text = note;
        return 1;
    } catch (const std::exception& e) {
        web::text = e.what();
        return 0;
    }
}
EMSCRIPTEN_KEEPALIVE const char* pelmot_text() { return web::text.c_str(); }

// The presets of both machines, from the table pelmot-render --preset reads, as JSON:
// [{"machine": full name, "name", "comment", "values": {parameter: value}}].
EMSCRIPTEN_KEEPALIVE const char* pelmot_presets() {
    auto quoted = [](const std::string& t) {
        std::string out = "\"";
        for (char c : t) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::string json = "[";
    for (const pelmot::Preset& preset : pelmot::presets()) {
        json += (json.size() > 1 ? "," : "") + std::string("{\"machine\":") + quoted(preset.machine) +
                ",\"name\":" + quoted(preset.name) + ",\"comment\":" + quoted(preset.comment) + ",\"values\":{";
        for (size_t i = 0; i < preset.values.size(); ++i)
            json += (i ? "," : "") + quoted(preset.values[i].parameter) + ":" + std::to_string(preset.values[i].value);
        json += "}}";
    }
    web::text = json + "]";
    return web::text.c_str();
}

// The page's input, at 16-bit scale: the built-in demo, or room for `frames` frames of a file.
EMSCRIPTEN_KEEPALIVE int pelmot_input_demo() {
    pelmot::render::DemoSource demo;
    web::input.samplesPerSecond = demo.samplesPerSecond();
    web::input.stereo.assign(2 * static_cast<size_t>(demo.frames()), 0.0f);
    demo.read(web::input.stereo.data(), demo.frames());
    return static_cast<int>(demo.frames());
}
EMSCRIPTEN_KEEPALIVE float* pelmot_input_buffer(int frames, int samplesPerSecond) {
    web::input.samplesPerSecond = samplesPerSecond;
    web::input.stereo.assign(2 * static_cast<size_t>(std::max(frames, 0)), 0.0f);
    web::input.stereo.shrink_to_fit();
    return web::input.stereo.data();
}
EMSCRIPTEN_KEEPALIVE float* pelmot_input_data() { return web::input.stereo.data(); }
EMSCRIPTEN_KEEPALIVE int pelmot_input_rate() { return web::input.samplesPerSecond; }

// The whole input through the chain with pelmot-render's Render, plus the tail; returns the frames
// rendered. pelmot_rendered() gives them at 16-bit scale, pelmot_render_tail() the tail's share,
// pelmot_render_peak() the largest magnitude. Every `progressFrames` frames or so the render tells
// the module's onRenderProgress how far it is.
EMSCRIPTEN_KEEPALIVE int pelmot_render(const char* letters, double bpm, int ticksPerBeat, int blockFrames,
                                       double tailSeconds, const int32_t* values, int progressFrames) {
    const int32_t rate = web::input.samplesPerSecond;
    const int32_t tick = pelmot::samplesPerTick(rate, bpm, ticksPerBeat);
    web::Chain chain = web::makeChain(letters, pelmot::Timing{rate, tick}, values);
    pelmot::render::Automation automation;
    web::InputSource source(web::input);
    web::rendered.clear();
    web::rendered.shrink_to_fit();
    web::rendered.reserve(web::input.stereo.size());
    pelmot::render::Render render(
        chain, automation, source,
        pelmot::render::RenderSettings{tick, std::max(blockFrames, 1), web::tailFrames(tailSeconds, rate)},
        [](const float* stereo, int32_t count) {
            web::rendered.insert(web::rendered.end(), stereo, stereo + 2 * count);
        });
    int64_t reported = 0;
    web::renderResult = render.run([&](const pelmot::render::RenderResult& r) {
        const int64_t done = r.inputFrames + r.tailFrames;
        if (done - reported < progressFrames) return;
        reported = done;
        pelmot_report_progress(static_cast<double>(done));
    });
    return static_cast<int>(web::rendered.size() / 2);
}
EMSCRIPTEN_KEEPALIVE const float* pelmot_rendered() { return web::rendered.data(); }
EMSCRIPTEN_KEEPALIVE int pelmot_render_tail() { return static_cast<int>(web::renderResult.tailFrames); }
EMSCRIPTEN_KEEPALIVE float pelmot_render_peak() { return web::renderResult.peak; }
EMSCRIPTEN_KEEPALIVE void pelmot_render_free() { std::vector<float>().swap(web::rendered); }

// A live session; `values` every kind's values in the order of pelmot_kinds(), `bypassed` the
// letters of the machines bypassed and '*' for the whole chain.
EMSCRIPTEN_KEEPALIVE const char* pelmot_kinds() {
    web::text.clear();
    for (const auto& kind : web::kKinds) web::text += kind.letter;
    return web::text.c_str();
}
EMSCRIPTEN_KEEPALIVE Session* pelmot_session_create(const char* letters, int samplesPerSecond, double bpm,
                                                    int ticksPerBeat, int blockFrames, double tailSeconds,
                                                    const int32_t* values, const char* bypassed) {
    return new Session(letters, samplesPerSecond, bpm, ticksPerBeat, blockFrames, tailSeconds, values, bypassed);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_delete(Session* s) { delete s; }
EMSCRIPTEN_KEEPALIVE void pelmot_session_loop(Session* s, int loop) { s->setLoop(loop != 0); }
EMSCRIPTEN_KEEPALIVE void pelmot_session_tempo(Session* s, double bpm, int ticksPerBeat) {
    s->setTempo(bpm, ticksPerBeat);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_chain(Session* s, const char* letters) { s->setChain(letters); }
EMSCRIPTEN_KEEPALIVE void pelmot_session_bypass(Session* s, char letter, int bypass) {
    s->setBypass(letter, bypass != 0);
}
// Written at the session's next tick, as a host writes a changed value; the page checked it
// against the records.
EMSCRIPTEN_KEEPALIVE void pelmot_session_parameter(Session* s, char letter, int parameter, int value) {
    if (auto* m = s->machine(letter)) m->setCheckedParameter(parameter, value);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_attribute(Session* s, char letter, int attribute, int value) {
    if (auto* m = s->machine(letter))
        pelmot::render::applySetting(*m, {pelmot::render::Setting::Kind::Attribute, attribute, value});
}
// Between two blocks, as a host runs a command.
EMSCRIPTEN_KEEPALIVE void pelmot_session_command(Session* s, char letter, int command) {
    if (auto* m = s->machine(letter)) m->runCommand(command);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_stop(Session* s) { s->stop(); }
EMSCRIPTEN_KEEPALIVE int pelmot_session_most_frames() { return Session::kMostFrames; }
EMSCRIPTEN_KEEPALIVE const float* pelmot_session_process(Session* s, int frames) { return s->process(frames); }
EMSCRIPTEN_KEEPALIVE int pelmot_session_finished(Session* s) { return s->finished() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE double pelmot_session_position(Session* s) { return static_cast<double>(s->position()); }

}  // extern "C"

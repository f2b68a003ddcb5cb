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
#include "lv2/machines.h"
#include "tools/render/demo.h"
#include "tools/render/render.h"

namespace pelmot::web {
namespace {

using render::Chain;

struct Kind {
    char letter;  // how the page names the machine in a chain ("BT": Brumex, then Tarvel)
    GetInfoFunction getInfo;
    CreateMachineFunction create;
};
const Kind kKinds[] = {{'T', DelayInfo, CreateDelay}, {'B', DriveInfo, CreateDrive}};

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

// The live chain. Blocks are formed as Render forms them: a Tick on every machine at each tick
// boundary, then blocks of at most `blockFrames` that never cross the next boundary, one cut short
// where the input ends, then blocks without input until no machine has output or the tail limit is
// reached. The worklet's fixed 128-frame quanta are served from the last block formed, so its
// output is the offline render's, frame for frame.
class Session {
public:
    Session(const std::string& letters, int32_t rate, double bpm, int32_t ticksPerBeat, int32_t blockFrames,
            double tailSeconds, const int32_t* values)
        : rate_(rate),
          blockFrames_(std::max(blockFrames, 1)),
          tailLimit_(tailFrames(tailSeconds, rate)),
          samplesPerTick_(samplesPerTick(rate, bpm, ticksPerBeat)),
          chain_(makeChain(letters, Timing{rate, samplesPerTick_}, values)),
          fadeFrames_(std::max(1, rate / 200)),
          block_(2 * static_cast<size_t>(blockFrames_)),
          output_(2 * static_cast<size_t>(kMostFrames)) {}

    // The most frames one call of process() serves: the audio thread's quantum and more, so that
    // nothing is allocated once the session is made.
    static constexpr int32_t kMostFrames = 1024;

    Machine* machine(int slot) {
        return slot >= 0 && slot < static_cast<int>(chain_.size()) ? chain_[slot].get() : nullptr;
    }
    void setLoop(bool loop) { loop_ = loop; }
    void setTempo(double bpm, int32_t ticksPerBeat) { pendingTick_ = samplesPerTick(rate_, bpm, ticksPerBeat); }
    // Fades out over 5 ms from the next block on, then finishes: a stop without a click.
    void stop() { stopping_ = true; }
    bool finished() const { return finished_; }
    int64_t position() const { return position_; }

    // `count` frames of output at 1.0 full scale (at most kMostFrames), silence once the chain
    // has finished.
    const float* process(int32_t count) {
        count = std::clamp(count, 0, kMostFrames);
        for (int32_t at = 0; at < count;) {
            if (used_ == formed_ && !formBlock()) {
                std::fill(output_.begin() + 2 * at, output_.begin() + 2 * count, 0.0f);
                break;
            }
            const int32_t n = std::min(count - at, formed_ - used_);
            for (int32_t i = 0; i < 2 * n; ++i) output_[2 * at + i] = block_[2 * used_ + i] / render::kFullScale;
            used_ += n;
            at += n;
        }
        return output_.data();
    }

private:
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

    bool formBlock() {
        used_ = formed_ = 0;
        if (finished_) return false;
        if (leftInTick_ == 0) {
            if (pendingTick_ > 0) {
                samplesPerTick_ = pendingTick_;
                pendingTick_ = 0;
                for (auto& m : chain_) m->setTiming(Timing{rate_, samplesPerTick_});
            }
            for (auto& m : chain_) m->tick();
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
        bool holdsSignal = withInput, anyOutput = false;
        for (auto& m : chain_) {
            holdsSignal = m->work(block_.data(), count, (holdsSignal ? kModeInput : 0) | kModeOutput);
            anyOutput = anyOutput || holdsSignal;
            if (!holdsSignal) std::fill(block_.begin(), block_.begin() + 2 * count, 0.0f);
        }
        if (!withInput && !anyOutput) return finish();
        if (stopping_ && fadeOut(count)) return finish();
        if (!withInput) tail_ += count;
        leftInTick_ -= count;
        formed_ = count;
        return true;
    }

    bool finish() {
        finished_ = true;
        return false;
    }

    // Scales the block down along the stop's ramp; true once the ramp has reached silence.
    bool fadeOut(int32_t count) {
        if (faded_ >= fadeFrames_) return true;
        for (int32_t i = 0; i < count; ++i) {
            const float gain =
                1.0f - static_cast<float>(std::min(faded_, fadeFrames_)) / static_cast<float>(fadeFrames_);
            block_[2 * i] *= gain;
            block_[2 * i + 1] *= gain;
            faded_ = std::min(faded_ + 1, fadeFrames_);
        }
        return false;
    }

    int32_t rate_, blockFrames_;
    int64_t tailLimit_;
    int32_t samplesPerTick_, pendingTick_ = 0;
    Chain chain_;
    int32_t fadeFrames_, faded_ = 0;
    std::vector<float> block_, output_;
    int64_t position_ = 0, leftInTick_ = 0, tail_ = 0;
    int32_t formed_ = 0, used_ = 0;
    bool loop_ = false, inputOver_ = false, finished_ = false, stopping_ = false;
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
    return web::input.stereo.data();
}
EMSCRIPTEN_KEEPALIVE float* pelmot_input_data() { return web::input.stereo.data(); }
EMSCRIPTEN_KEEPALIVE int pelmot_input_rate() { return web::input.samplesPerSecond; }

// The whole input through the chain with pelmot-render's Render, plus the tail; returns the frames
// rendered. pelmot_rendered() gives them at 16-bit scale, pelmot_render_tail() the tail's share.
EMSCRIPTEN_KEEPALIVE int pelmot_render(const char* letters, double bpm, int ticksPerBeat, int blockFrames,
                                       double tailSeconds, const int32_t* values) {
    const int32_t rate = web::input.samplesPerSecond;
    const int32_t tick = pelmot::samplesPerTick(rate, bpm, ticksPerBeat);
    web::Chain chain = web::makeChain(letters, pelmot::Timing{rate, tick}, values);
    pelmot::render::Automation automation;
    web::InputSource source(web::input);
    web::rendered.clear();
    web::rendered.reserve(web::input.stereo.size());
    pelmot::render::Render render(
        chain, automation, source,
        pelmot::render::RenderSettings{tick, std::max(blockFrames, 1), web::tailFrames(tailSeconds, rate)},
        [](const float* stereo, int32_t count) {
            web::rendered.insert(web::rendered.end(), stereo, stereo + 2 * count);
        });
    web::renderResult = render.run(nullptr);
    return static_cast<int>(web::rendered.size() / 2);
}
EMSCRIPTEN_KEEPALIVE const float* pelmot_rendered() { return web::rendered.data(); }
EMSCRIPTEN_KEEPALIVE int pelmot_render_tail() { return static_cast<int>(web::renderResult.tailFrames); }
EMSCRIPTEN_KEEPALIVE void pelmot_render_free() { std::vector<float>().swap(web::rendered); }

EMSCRIPTEN_KEEPALIVE Session* pelmot_session_create(const char* letters, int samplesPerSecond, double bpm,
                                                    int ticksPerBeat, int blockFrames, double tailSeconds,
                                                    const int32_t* values) {
    return new Session(letters, samplesPerSecond, bpm, ticksPerBeat, blockFrames, tailSeconds, values);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_delete(Session* s) { delete s; }
EMSCRIPTEN_KEEPALIVE void pelmot_session_loop(Session* s, int loop) { s->setLoop(loop != 0); }
EMSCRIPTEN_KEEPALIVE void pelmot_session_tempo(Session* s, double bpm, int ticksPerBeat) {
    s->setTempo(bpm, ticksPerBeat);
}
// Written at the session's next tick, as a host writes a changed value.
EMSCRIPTEN_KEEPALIVE void pelmot_session_parameter(Session* s, int slot, int parameter, int value) {
    if (auto* m = s->machine(slot)) m->setParameter(parameter, value);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_attribute(Session* s, int slot, int attribute, int value) {
    if (auto* m = s->machine(slot))
        pelmot::render::applySetting(*m, {pelmot::render::Setting::Kind::Attribute, attribute, value});
}
// Between two blocks, as a host runs a command.
EMSCRIPTEN_KEEPALIVE void pelmot_session_command(Session* s, int slot, int command) {
    if (auto* m = s->machine(slot)) m->runCommand(command);
}
EMSCRIPTEN_KEEPALIVE void pelmot_session_stop(Session* s) { s->stop(); }
EMSCRIPTEN_KEEPALIVE int pelmot_session_most_frames() { return Session::kMostFrames; }
EMSCRIPTEN_KEEPALIVE const float* pelmot_session_process(Session* s, int frames) { return s->process(frames); }
EMSCRIPTEN_KEEPALIVE int pelmot_session_finished(Session* s) { return s->finished() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE double pelmot_session_position(Session* s) { return static_cast<double>(s->position()); }

}  // extern "C"

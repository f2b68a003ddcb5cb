// The page's way into the machines: both of them linked into one WebAssembly module and hosted by
// the hosting core's Machine, exactly as the tick host drives them. Two ways to run a chain:
//
//  - pelmot_render: pelmot-render's own Render over the page's input, start to end in one call
//    (the offline render and its WAV file);
//  - a Session (session.h): the same blocks and ticks, pulled a few frames at a time by the audio
//    worklet, with parameter, tempo, bypass, order and command changes arriving while it plays.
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
#include "host/render/demo.h"
#include "host/render/render.h"
#include "host/render/settings.h"
#include "web/session.h"

// The render's progress, to the module's onRenderProgress where the page's worker set one.
EM_JS(void, pelmot_report_progress, (double frames), {
    if (Module["onRenderProgress"]) Module["onRenderProgress"](frames);
});

namespace pelmot::web {
namespace {

using render::Chain;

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
// [{"machine": full name, "name", "comment", "values": {parameter: value}, "ticksPerBeat"}], the
// last 0 for a preset without lengths in ticks.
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
        json += "},\"ticksPerBeat\":" + std::to_string(preset.ticksPerBeat) + "}";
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
    const pelmot::Timing timing = pelmot::timingAt(rate, bpm, ticksPerBeat);
    web::Chain chain = web::makeChain(letters, timing, values);
    pelmot::render::Automation automation;
    web::InputSource source(web::input);
    web::rendered.clear();
    web::rendered.shrink_to_fit();
    web::rendered.reserve(web::input.stereo.size());
    pelmot::render::Render render(chain, automation, source,
                                  pelmot::render::RenderSettings{timing.samplesPerTick, std::max(blockFrames, 1),
                                                                 web::tailFrames(tailSeconds, rate)},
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
    return new Session(web::input.stereo, letters, samplesPerSecond, bpm, ticksPerBeat, blockFrames, tailSeconds,
                       values, bypassed);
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

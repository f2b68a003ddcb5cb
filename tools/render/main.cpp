// pelmot-render: runs an audio file through a chain of machines as the host drives them, and
// writes the result.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <optional>

#include "audio_files.h"
#include "host/describe.h"
#include "host/host_error.h"
#include "host/machine_finder.h"
#include "host/presets.h"
#include "host/render/automation.h"
#include "host/render/bad_input.h"
#include "host/render/demo.h"
#include "host/render/render.h"
#include "output_paths.h"
#include "plot.h"

namespace pelmot::render {
namespace {

const char* const kPluginPathVariable = "PELMOT_PLUGIN_PATH";

struct Options {
    std::string input, output, format, automation, plot;
    bool demo = false, info = false, json = false;
    std::vector<std::string> pluginDirs;
    // Each --machine with the --set options that follow it.
    std::vector<std::pair<std::string, std::vector<std::string>>> chain;
    std::map<size_t, std::string> presets;  // by place in the chain
    double bpm = 125.0;
    int ticksPerBeat = 4;
    bool ticksPerBeatGiven = false;  // --tpb wins over a preset's ticks per beat
    int block = 256;
    double tail = 30.0;
};

// A number as CLI11 converts the option's text afterwards, with the C library's reading of a
// whole text: leading white space, a sign, decimal or 0x-hexadecimal digits, inf and nan, read as
// a long double and then rounded, so that what passes here is what the option receives.
std::optional<double> numberIn(const std::string& text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
    auto format = std::chars_format::general;
    if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        format = std::chars_format::hex;
        at += 2;
    }
    // The sign is read above, once.
    if (at == end || *at == '-') return std::nullopt;
    long double value = 0;
    const auto [stop, error] = std::from_chars(at, end, value, format);
    if (error != std::errc() || stop != end) return std::nullopt;
    return static_cast<double>(negative ? -value : value);
}

// CLI11's own range checks print their limits in full; these name what was wrong.
CLI::Validator numberAbove(const char* what, bool zeroAllowed) {
    return CLI::Validator(
        [what, zeroAllowed](std::string& text) {
            const std::optional<double> value = numberIn(text);
            if (value && std::isfinite(*value) && (*value > 0.0 || (zeroAllowed && *value == 0.0)))
                return std::string();
            return std::string(what) +
                   (zeroAllowed ? " must be 0 or a positive number" : " must be a positive number") + ", not '" + text +
                   "'";
        },
        "");
}

CLI::Validator positive(const char* what) { return numberAbove(what, false); }

// Checked on the text, before CLI11 converts it: "1.5" is no block size, and saying so beats
// CLI11's "could not convert".
CLI::Validator wholePositive(const char* what) {
    return CLI::Validator(
        [what](std::string& text) {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error == std::errc() && stop == end && value > 0) return std::string();
            return std::string(what) + " must be a whole number above 0, not '" + excerpt(text) + "'";
        },
        "");
}

// Returns the exit status when the command line is done with (help, or an error), else -1.
int parse(int argc, char** argv, Options& o) {
    CLI::App app{
        "Runs audio through pelmot machines as the host drives them, and writes the result.\n"
        "Samples reach the machines at 16-bit scale (full scale 32767); a mono input plays on both channels.",
        "pelmot-render"};
    app.get_formatter()->column_width(34);
    app.footer(
        "Machine and parameter names match in any case where that leaves one.\n"
        "Exit status: 0 rendered; 1 reading the input or writing the output failed; 2 a bad command line,\n"
        "path, input file or automation file (nothing is written); 128+N ended by signal N (no file is left).");
    app.add_option("-i,--input", o.input, "Audio file to read (WAV, AIFF, FLAC, ...: what libsndfile reads)")
        ->type_name("IN");
    app.add_option("-o,--output", o.output, "File to write; its suffix picks the container (WAV without one)")
        ->type_name("OUT");
    app.add_option("--format", o.format, "Sample format of OUT: 16, 24 or float (default: the input's)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"16", "24", "float"}));
    std::vector<std::string> machineNames, assignments, presetNames;
    auto* machine = app.add_option("-m,--machine", machineNames,
                                   "Machine file path, or full or short machine name; repeat in chain order")
                        ->type_name("NAME")
                        ->allow_extra_args(false);
    auto* set = app.add_option("-s,--set", assignments,
                               "PARAM=VALUE for the --machine before it: a raw value, a value text, or a number in the "
                               "unit of its texts (FeedBack=80%), taken as the nearest value")
                    ->type_name("PARAM=VALUE")
                    ->allow_extra_args(false);
    auto* preset = app.add_option("--preset", presetNames,
                                  "NAME: start the --machine before it from its preset; --set goes on top")
                       ->type_name("NAME")
                       ->allow_extra_args(false);
    app.add_option(
           "--plugin-dir", o.pluginDirs,
           std::string("Folder to look for machines in before $") + kPluginPathVariable + " and the installed folder")
        ->type_name("DIR")
        ->allow_extra_args(false);
    app.add_option("--bpm", o.bpm, "Beats per minute")->capture_default_str()->check(positive("the tempo"));
    auto* tpb = app.add_option("--tpb", o.ticksPerBeat, "Ticks per beat (default: a preset's, else 4)")
                    ->capture_default_str()
                    ->check(wholePositive("the ticks per beat"));
    app.add_option("--block", o.block, "Largest block handed to Work, in frames (1 to 65536)")
        ->capture_default_str()
        ->check(wholePositive("the block size"))
        ->check(CLI::Range(1, 65536).description(""));
    app.add_option("--automation", o.automation, "File of per-tick changes: lines of TICK MACHINE PARAMETER VALUE")
        ->type_name("FILE");
    app.add_option("--tail", o.tail, "Most seconds of tail after the input (0: stop with the input)")
        ->capture_default_str()
        ->type_name("SECONDS")
        ->check(numberAbove("the tail", true));
    app.add_flag("--info", o.info, "Describe the machines (all those found without --machine) and exit");
    app.add_flag("--json", o.json, "The same as --info, as JSON");
    app.add_flag("--demo", o.demo, "Use a built-in input: a few seconds of plucked notes at 44.1 kHz");
    app.add_option("--plot", o.plot, "Also draw the input and output waveforms into FILE.svg")->type_name("FILE.svg");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    o.ticksPerBeatGiven = tpb->count() > 0;
    size_t machines = 0, sets = 0, presetsSeen = 0;
    for (const CLI::Option* option : app.parse_order()) {
        if (option == machine) {
            o.chain.push_back({machineNames.at(machines++), {}});
        } else if (option == set) {
            const std::string& assignment = assignments.at(sets++);
            if (o.chain.empty())
                throw BadInput("--set " + assignment + " comes before any --machine it could apply to");
            o.chain.back().second.push_back(assignment);
        } else if (option == preset) {
            const std::string& name = presetNames.at(presetsSeen++);
            if (o.chain.empty()) throw BadInput("--preset " + name + " comes before any --machine it could apply to");
            o.presets[o.chain.size() - 1] = name;
        }
    }
    return -1;
}

Chain buildChain(const Options& o, const std::vector<std::string>& folders, Timing timing) {
    Chain chain;
    for (const auto& [name, sets] : o.chain) {
        chain.push_back(std::make_unique<Machine>(findMachine(name, folders), timing));
        if (const auto preset = o.presets.find(chain.size() - 1); preset != o.presets.end())
            applyPreset(*chain.back(), preset->second);
        for (const std::string& assignment : sets) {
            std::string note;
            applySetting(*chain.back(), resolveSetting(*chain.back(), assignment, &note));
            if (!note.empty()) std::fprintf(stderr, "note: %s\n", note.c_str());
        }
    }
    return chain;
}

int describeMachines(const Options& o, const std::vector<std::string>& folders) {
    Chain chain;
    if (o.chain.empty()) {
        for (const FoundMachine& found : listMachines(folders))
            chain.push_back(std::make_unique<Machine>(Library::open(found.path)));
    } else {
        chain = buildChain(o, folders, Timing{});
    }
    if (chain.empty() && !o.json) {
        std::string searched;
        for (const std::string& folder : folders) searched += " " + folder;
        std::fprintf(stderr, "pelmot-render: no machine libraries found in:%s\n", searched.c_str());
    }
    std::vector<MachineDescription> descriptions;
    for (auto& machine : chain) descriptions.push_back(describe(*machine));
    if (o.json) {
        std::cout << describeJson(descriptions);
    } else {
        for (size_t i = 0; i < descriptions.size(); ++i) std::cout << (i ? "\n" : "") << describeText(descriptions[i]);
    }
    return 0;
}

struct Outputs {
    OutputTarget audio;
    std::optional<OutputTarget> plot;
};

// Everything about the files that can be known before a machine is loaded: a bad path fails
// now, not after the whole render.
Outputs checkPaths(const Options& o) {
    if (o.demo == !o.input.empty())
        throw BadInput(o.demo ? "give either -i IN or --demo, not both" : "no input: give -i IN or --demo");
    if (o.output.empty()) throw BadInput("no output: give -o OUT");
    Outputs outputs{resolveOutput(o.output, "output"), std::nullopt};
    if (!o.plot.empty()) outputs.plot = resolveOutput(o.plot, "plot");
    if (outputs.plot && sameTarget(*outputs.plot, outputs.audio))
        throw BadInput("the plot " + o.plot + " and the output " + o.output + " are one file; choose another name");
    const struct {
        const std::string& path;
        const char* what;
    } read[] = {{o.input, "input"}, {o.automation, "automation file"}};
    for (const auto& [path, what] : read) {
        if (path.empty()) continue;
        if (replaces(outputs.audio, path))
            throw BadInput("the output " + o.output + " is the " + what + " itself; choose another name");
        if (outputs.plot && replaces(*outputs.plot, path))
            throw BadInput("the plot " + o.plot + " is the " + what + " itself; choose another name");
    }
    return outputs;
}

// A machine library is read while the render runs (and may be mapped still): never an output.
void checkLibraries(const Outputs& outputs, const Chain& chain) {
    for (const auto& machine : chain) {
        const std::string& library = machine->library().path();
        for (const OutputTarget* target : {&outputs.audio, outputs.plot ? &*outputs.plot : nullptr}) {
            if (target != nullptr && replaces(*target, library))
                throw BadInput("the " + std::string(target == &outputs.audio ? "output " : "plot ") + target->given +
                               " is the machine library " + library + "; choose another name");
        }
    }
}

// Float output keeps what lies above full scale; integer output clips it.
std::string peakText(float peak, SampleFormat format) {
    if (std::isinf(peak)) return "infinite (the output holds infinite samples)";
    if (peak <= 0.0f) return "-inf dBFS";
    char text[64];
    const bool over = peak > kFullScale;
    std::snprintf(text, sizeof text, "%+.1f dBFS%s", 20.0 * std::log10(peak / kFullScale),
                  !over                           ? ""
                  : format == SampleFormat::Float ? " (above full scale)"
                                                  : " (clipped in integer output)");
    return text;
}

class ProgressLine {
public:
    ProgressLine(int64_t inputFrames, int rate) : inputFrames_(inputFrames), rate_(rate), shown_(false) {
        start_ = last_ = std::chrono::steady_clock::now();
        enabled_ = isatty(STDERR_FILENO) != 0;
    }
    void update(const RenderResult& r) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // Only renders that take more than a second get a progress line, refreshed ten times a second.
        if (now - start_ < std::chrono::seconds(1) || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
        last_ = now;
        shown_ = true;
        if (r.tailFrames == 0 && inputFrames_ > 0)
            std::fprintf(stderr, "\rrendering: %.1f of %.1f s (%d%%)\033[K", seconds(r.inputFrames),
                         seconds(inputFrames_), static_cast<int>(100 * r.inputFrames / inputFrames_));
        else
            std::fprintf(stderr, "\rrendering: %.1f s of input, tail %.1f s\033[K", seconds(r.inputFrames),
                         seconds(r.tailFrames));
    }
    void finish() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }
    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    double seconds(int64_t frames) const { return static_cast<double>(frames) / rate_; }
    int64_t inputFrames_;
    int rate_;
    bool enabled_, shown_;
    std::chrono::steady_clock::time_point start_, last_;
};

// Hands the input on and summarises it for the plot as it is read, before the machines
// overwrite it in place.
class SummarisingSource : public Source {
public:
    SummarisingSource(Source& inner, WaveSummary* wave) : inner_(inner), wave_(wave) {}
    int samplesPerSecond() const override { return inner_.samplesPerSecond(); }
    int64_t frames() const override { return inner_.frames(); }
    SampleFormat naturalFormat() const override { return inner_.naturalFormat(); }
    int64_t read(float* stereo, int64_t count) override {
        const int64_t got = inner_.read(stereo, count);
        if (wave_ != nullptr) wave_->add(stereo, got);
        return got;
    }

private:
    Source& inner_;
    WaveSummary* wave_;
};

// --tpb where it was given; else the ticks per beat of the first preset in the chain that has
// lengths in ticks, so that it sounds as it was set; else the default.
int ticksPerBeatOf(const Options& o, const Chain& chain) {
    if (o.ticksPerBeatGiven) return o.ticksPerBeat;
    for (const auto& [place, name] : o.presets) {
        const Preset* preset = findPreset(chain.at(place)->info().fullName, name);
        if (preset != nullptr && preset->ticksPerBeat > 0) return preset->ticksPerBeat;
    }
    return o.ticksPerBeat;
}

int renderFile(const Options& o, const std::vector<std::string>& folders) {
    const Outputs outputs = checkPaths(o);
    std::unique_ptr<Source> source;
    if (o.demo) {
        source = std::make_unique<DemoSource>();
    } else {
        source = std::make_unique<FileSource>(o.input);
    }
    const int rate = source->samplesPerSecond();
    // The machines are made before the tick length is known, since a preset may bring it; none of
    // them reads the timing before its first tick.
    Chain chain = buildChain(o, folders, Timing{rate, 1});
    const int ticksPerBeat = ticksPerBeatOf(o, chain);
    const double length = tickLength(rate, o.bpm, ticksPerBeat);
    const double longest = std::numeric_limits<int32_t>::max();
    if (length < 1.0 || length >= longest + 1.0) {
        char message[200];
        std::snprintf(message, sizeof message, "--bpm %g and --tpb %d at %d Hz give a tick of %g samples: %s", o.bpm,
                      ticksPerBeat, rate, length,
                      length < 1.0 ? "too short (it must be 1 sample or more)"
                                   : "too long (it must be 2147483647 samples or fewer)");
        throw BadInput(message);
    }
    const Timing timing = timingAt(rate, o.bpm, ticksPerBeat);
    for (const auto& machine : chain) machine->setTiming(timing);
    checkLibraries(outputs, chain);
    Automation automation = o.automation.empty() ? Automation() : Automation::read(o.automation, chain);
    const SampleFormat format = o.format.empty() ? source->naturalFormat() : parseSampleFormat(o.format);
    const int64_t tailLimit = static_cast<int64_t>(std::min(std::round(o.tail * rate), 1e18));
    const int64_t mostFrames = source->frames() >= 0 && source->frames() < (int64_t{1} << 60)
                                   ? source->frames() + std::min(tailLimit, int64_t{1} << 60)
                                   : -1;
    OutputFile output(outputs.audio, rate, format, mostFrames);

    WaveSummary inputWave, outputWave;
    const bool plotting = !o.plot.empty();
    ProgressLine progress(source->frames(), rate);
    SummarisingSource reading(*source, plotting ? &inputWave : nullptr);

    Render render(chain, automation, reading, RenderSettings{timing.samplesPerTick, o.block, tailLimit},
                  [&](const float* stereo, int32_t count) {
                      output.write(stereo, count);
                      if (plotting) outputWave.add(stereo, count);
                  });
    RenderResult result;
    try {
        result = render.run([&](const RenderResult& r) { progress.update(r); });
    } catch (...) {
        progress.finish();
        throw;
    }
    progress.finish();
    if (plotting)
        writePlot(*outputs.plot, (o.demo ? std::string("demo") : o.input) + " -> " + o.output, inputWave, outputWave,
                  rate);
    output.commit();

    const double took = progress.elapsed();
    const double audio = static_cast<double>(result.inputFrames + result.tailFrames) / rate;
    std::fprintf(stderr,
                 "%s: %lld frames, %.2f s of audio + %.2f s of tail, peak %s, %s, took %.2f s, %.0fx real time\n",
                 o.output.c_str(), static_cast<long long>(result.inputFrames + result.tailFrames),
                 static_cast<double>(result.inputFrames) / rate, static_cast<double>(result.tailFrames) / rate,
                 peakText(result.peak, format).c_str(), sampleFormatName(format), took, took > 0 ? audio / took : 0.0);
    if (automation.unused() > 0)
        std::fprintf(stderr, "note: %zu automation change(s) came after the end of the render and were not used\n",
                     automation.unused());
    return 0;
}

int run(int argc, char** argv) {
    installSignalHandlers();
    Options o;
    try {
        const int status = parse(argc, argv, o);
        if (status >= 0) return status;
        const auto folders = pluginFolders(o.pluginDirs, kPluginPathVariable, PELMOT_PLUGIN_DIR);
        if (o.info || o.json) return describeMachines(o, folders);
        return renderFile(o, folders);
    } catch (const BadInput& e) {
        std::fprintf(stderr, "pelmot-render: %s\n", e.what());
        return 2;
    } catch (const HostError& e) {
        std::fprintf(stderr, "pelmot-render: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // A failure while reading or writing: the input or the disk, not the command line.
        std::fprintf(stderr, "pelmot-render: %s\n", e.what());
        return 1;
    }
}

}  // namespace
}  // namespace pelmot::render

int main(int argc, char** argv) { return pelmot::render::run(argc, argv); }

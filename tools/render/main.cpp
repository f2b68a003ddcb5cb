// pelmot-render: runs an audio file through a chain of machines as the host drives them, and
// writes the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "audio_files.h"
#include "host/describe.h"
#include "host/host_error.h"
#include "host/machine_finder.h"
#include "host/presets.h"
#include "host/render/automation.h"
#include "host/render/bad_input.h"
#include "host/render/demo.h"
#include "host/render/render.h"
#include "host/render/settings.h"
#include "output_paths.h"
#include "plot.h"
#include "supervisor.h"

namespace pelmot::render {
namespace {

const char* const kPluginPathVariable = "PELMOT_PLUGIN_PATH";

// What the command line asked for, filled by parse() and only read after it. The numbers are
// stored after their range checks, while names and assignments stay as typed until the machines
// are loaded.
struct Options {
    std::string input, output, format, automation, plot;
    bool demo = false, info = false, json = false;
    std::vector<std::string> pluginDirs;
    // Each --machine with the --set options that follow it.
    std::vector<std::pair<std::string, std::vector<std::string>>> chain;
    // A second --preset after the same --machine replaces the first.
    std::map<size_t, std::string> presets;  // by place in the chain
    double bpm = 125.0;
    int ticksPerBeat = 4;
    bool ticksPerBeatGiven = false;  // --tpb wins over a preset's ticks per beat
    int block = 256;
    double tail = 30.0;
    bool printed = false;  // help or version went to standard output
};

// Whether standard output was closed when we started (it is then /dev/null, so that no file we
// open takes its number); anything printed to it is then a failure.
bool stdoutWasClosed = false;
// The reason the first write to standard output failed, 0 while none has.
int stdoutError = 0;

// Everything for standard output goes through here, so that the reason of a failure is kept.
void printOut(const std::string& text) {
    // After one failure the rest is dropped, so the first reason is the one that
    // checkStandardOutput() reports.
    if (stdoutError != 0) return;
    // Cleared first, so that a stale errno is not taken for the reason. If the write fails without
    // setting it, EIO stands in, since 0 would mean that nothing failed.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        stdoutError = errno != 0 ? errno : EIO;
}

// A number as people type it: blanks around it, a sign, decimal digits with a fraction and an
// exponent. No hexadecimal, inf or nan: the same rules for every numeric option.
std::optional<double> decimalNumber(const std::string& text) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    while (end > at && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts no leading plus. The next
    // character must then be a digit or a dot, so "--5" is refused.
    if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
    if (at == end || !(std::isdigit(static_cast<unsigned char>(*at)) || *at == '.')) return std::nullopt;
    // The first character is a digit or a dot by now, so c[-1] is read from the second one on. A
    // sign is allowed only right after an exponent letter: "1e-3" passes and "1-3" does not.
    for (const char* c = at; c < end; ++c) {
        if (!(std::isdigit(static_cast<unsigned char>(*c)) || *c == '.' || *c == 'e' || *c == 'E' ||
              ((*c == '+' || *c == '-') && (c[-1] == 'e' || c[-1] == 'E'))))
            return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(at, end, value, std::chars_format::general);
    if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) return std::nullopt;
    // std::from_chars leaves the value untouched when it is out of range. Infinity takes its
    // place, so that 1e999 fails the range checks of the callers with their own message.
    if (error == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
    return negative ? -value : value;
}

// Returns a finite number or throws BadInput naming the option. Zero depends on the flag: a tempo
// of 0 is refused, a tail of 0 is taken.
double numberOption(const char* option, const char* what, const std::string& text, bool zeroAllowed) {
    const std::optional<double> value = decimalNumber(text);
    if (value && std::isfinite(*value) && (*value > 0.0 || (zeroAllowed && *value == 0.0))) return *value;
    throw BadInput(std::string(option) + ": " + what +
                   (zeroAllowed ? " must be 0 or a positive number" : " must be a positive number") + ", not '" +
                   excerpt(text) + "'");
}

// The value may be written in any decimal form as long as it is whole: "4.0" gives 4, "1e2" gives
// 100, "2.5" is refused. The range is checked before the cast, since converting a double that does
// not fit an int is undefined.
int wholeOption(const char* option, const char* what, const std::string& text, int32_t most) {
    const std::optional<double> value = decimalNumber(text);
    if (value && *value >= 1.0 && *value <= most && *value == std::floor(*value)) return static_cast<int>(*value);
    throw BadInput(std::string(option) + ": " + what + " must be a whole number from 1 to " + std::to_string(most) +
                   ", not '" + excerpt(text) + "'");
}

// CLI11's messages in our form: the tool's name first, a lower-case start.
std::string parseMessage(const CLI::ParseError& e) {
    std::string text = e.what();
    // A second capital marks an abbreviation, which keeps its first letter as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text + " (see pelmot-render --help)";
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
        "Exit status: 0 rendered; 1 reading the input or writing the output failed, or a machine ended the\n"
        "process; 2 a bad command line, path, input file or automation file (nothing is written); 128+N ended\n"
        "by signal N (no file is left).");
    app.add_option("-i,--input", o.input, "Audio file to read (WAV, AIFF, FLAC, ...: what libsndfile reads)")
        ->type_name("IN");
    app.add_option("-o,--output", o.output, "File to write; its suffix picks the container (WAV without one)")
        ->type_name("OUT");
    app.add_option("--format", o.format, "Sample format of OUT: 16, 24 or float (default: the input's)")
        ->type_name("FORMAT");
    std::vector<std::string> machineNames, assignments, presetNames;
    // One value for each occurrence, here and for --set and --preset: the walk over parse_order()
    // below pairs the n-th sighting of an option with the n-th string of its vector.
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
    // Numbers are taken as text and read by our own rules below, with our own messages.
    std::string bpm = "125", ticksPerBeat = "4", block = "256", tail = "30";
    app.add_option("--bpm", bpm, "Beats per minute")->type_name("FLOAT")->default_str("125");
    auto* tpb = app.add_option("--tpb", ticksPerBeat, "Ticks per beat (default: a preset's, else 4)")
                    ->type_name("INT")
                    ->default_str("4");
    app.add_option("--block", block, "Largest block handed to Work, in frames (1 to 65536)")
        ->type_name("INT")
        ->default_str("256");
    app.add_option("--automation", o.automation, "File of per-tick changes: lines of TICK MACHINE PARAMETER VALUE")
        ->type_name("FILE");
    app.add_option("--tail", tail, "Most seconds of tail after the input (0: stop with the input)")
        ->default_str("30")
        ->type_name("SECONDS");
    app.add_flag("--info", o.info, "Describe the machines (all those found without --machine) and exit");
    app.add_flag("--json", o.json, "The same as --info, as JSON");
    app.add_flag("--demo", o.demo, "Use a built-in input: a few seconds of plucked notes at 44.1 kHz");
    app.add_option("--plot", o.plot, "Also draw the input and output waveforms into FILE.svg")->type_name("FILE.svg");
    app.set_version_flag("--version", std::string("pelmot-render ") + PELMOT_VERSION, "Print the version and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too, with exit code 0. Their text is caught in a
        // string stream and sent through printOut(), so that a failed write is noticed, and
        // `printed` makes run() check standard output at the end.
        if (e.get_exit_code() == 0) {
            o.printed = true;
            std::ostringstream out, err;
            app.exit(e, out, err);
            printOut(out.str());
            return 0;
        }
        throw BadInput(parseMessage(e));
    }
    // This check and the ones below also run for --info and --json, so a bad value is refused
    // there too.
    if (!o.format.empty() && o.format != "16" && o.format != "24" && o.format != "float")
        throw BadInput("--format: give 16, 24 or float, not '" + excerpt(o.format) + "'");
    o.bpm = numberOption("--bpm", "the tempo", bpm, false);
    o.ticksPerBeat = wholeOption("--tpb", "the ticks per beat", ticksPerBeat, std::numeric_limits<int32_t>::max());
    // Taken from the option's count, because a typed --tpb 4 looks the same as the default 4 and
    // must still win over a preset.
    o.ticksPerBeatGiven = tpb->count() > 0;
    o.block = wholeOption("--block", "the block size", block, 65536);
    o.tail = numberOption("--tail", "the tail", tail, true);
    for (const std::string& folder : o.pluginDirs) {
        // stat follows symbolic links, so a link to a folder is accepted as a folder.
        struct stat status;
        if (stat(folder.c_str(), &status) != 0)
            throw BadInput("--plugin-dir " + excerpt(folder) + ": " +
                           (errno == ENOENT || errno == ENOTDIR ? "there is no such folder" : std::strerror(errno)));
        if (!S_ISDIR(status.st_mode)) throw BadInput("--plugin-dir " + excerpt(folder) + ": it is not a folder");
    }
    // CLI11 collects each option in its own vector, which loses how they were mixed. Walking the
    // options in typed order restores it: "-m A -s x=1 -m B -s y=2" gives A with x=1 and B with
    // y=2. The three counters say which string of each vector comes next.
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
            // The key is the place of the latest --machine, counted from 0, and buildChain() looks
            // it up in the same way.
            o.presets[o.chain.size() - 1] = name;
        }
    }
    return -1;
}

std::string machineLabel(const std::string& name) { return "the machine " + excerpt(name); }

// Loads and creates the machines in chain order and brings each to its starting values before the
// next is loaded: first the preset, then the --set options, which therefore override it. The phase
// is set ahead of each step that may run machine code and cleared at the end. An exception leaves
// the phase at the step that failed.
Chain buildChain(const Options& o, const std::vector<std::string>& folders, Timing timing) {
    Chain chain;
    for (const auto& [name, sets] : o.chain) {
        setPhase("the machine library for " + excerpt(name), "while it was loaded");
        std::shared_ptr<Library> library = findMachine(name, folders);
        // Until the library is loaded only the typed name is known. From here on the label uses
        // the machine's own short name, or the typed one where that is null.
        const std::string label = machineLabel(library->info().shortName ? library->info().shortName : name);
        setPhase(label, "in CreateMachine or Init");
        chain.push_back(std::make_unique<Machine>(library, timing));
        setPhase(label, "while it gave its value texts");
        // The machine has just been pushed, so size() - 1 is its own place.
        if (const auto preset = o.presets.find(chain.size() - 1); preset != o.presets.end()) {
            applyPreset(*chain.back(), preset->second);
            // A preset's values count as given, so that a --set after it reads a count in the
            // unit the preset chose.
            if (const Preset* p = findPreset(chain.back()->info().fullName, preset->second)) {
                for (const PresetValue& v : p->values) noteGiven(*chain.back(), v.parameter, v.value);
            }
        }
        for (const std::string& assignment : sets) {
            std::string note;
            // Each assignment is resolved and applied before the next one is looked at, so a later
            // --set is read against a machine that already holds the earlier values.
            applySetting(*chain.back(), resolveSetting(*chain.back(), assignment, &note));
            // Notes go to stderr, which keeps the JSON on standard output parseable.
            if (!note.empty()) std::fprintf(stderr, "note: %s\n", note.c_str());
        }
    }
    setPhase("", "");
    return chain;
}

// Text for a terminal: control characters (but the line ends) as \xNN, bytes that are no UTF-8
// as U+FFFD, as the JSON has them.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : validUtf8(text)) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass for control characters without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7F) {
            // An escape is four characters and the terminating null, such as \x1b for 0x1B. A tab
            // is escaped too, as \x09.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// A preset belongs to a machine by its exact full name; a matching short name does not count.
std::vector<std::string> presetNames(const Machine& machine) {
    std::vector<std::string> names;
    for (const Preset& preset : presets())
        if (std::string_view(machine.info().fullName) == preset.machine) names.push_back(preset.name);
    return names;
}

// Serves both --info and --json. Without --machine it opens each library found in the folders;
// with it, the chain is built as for a render, so the presets and --set values are already applied
// when the machines are described.
int describeMachines(const Options& o, const std::vector<std::string>& folders) {
    Chain chain;
    if (o.chain.empty()) {
        for (const FoundMachine& found : listMachines(folders)) {
            setPhase(machineLabel(found.shortName), "while it was loaded or created");
            chain.push_back(std::make_unique<Machine>(Library::open(found.path)));
        }
    } else {
        chain = buildChain(o, folders, Timing{});
    }
    // Finding nothing is not an error, and the status stays 0. With --json the note is left out
    // and the empty list is printed as usual.
    if (chain.empty() && !o.json) {
        std::string searched;
        for (const std::string& folder : folders) searched += " " + folder;
        std::fprintf(stderr, "pelmot-render: no machine libraries found in:%s\n", printable(searched).c_str());
    }
    std::vector<MachineDescription> descriptions;
    for (auto& machine : chain) {
        setPhase(machineLabel(machine->info().shortName), "while it gave its value texts");
        descriptions.push_back(describe(*machine));
        descriptions.back().presets = presetNames(*machine);
    }
    setPhase("", "");
    if (o.json) {
        printOut(describeJson(descriptions));
    } else {
        std::string text;
        // The line end goes in front of each description but the first, which separates them
        // without a trailing blank line.
        for (size_t i = 0; i < descriptions.size(); ++i)
            text += (i ? "\n" : "") + printable(describeText(descriptions[i]));
        printOut(text);
    }
    return 0;
}

// The targets as resolved by checkPaths(), used unchanged for the later checks and for the files
// themselves. `plot` is empty without --plot.
struct Outputs {
    OutputTarget audio;
    std::optional<OutputTarget> plot;
};

// Everything about the files that can be known before a machine is loaded: a bad path fails
// now, not after the whole render.
Outputs checkPaths(const Options& o) {
    // The two sides are equal when both inputs are given (true == true) and when neither is (false
    // == false), so one test covers both mistakes and the message tells them apart.
    if (o.demo == !o.input.empty())
        throw BadInput(o.demo ? "give either -i IN or --demo, not both" : "no input: give -i IN or --demo");
    if (o.output.empty()) throw BadInput("no output: give -o OUT");
    Outputs outputs{resolveOutput(o.output, "output"), std::nullopt};
    if (!o.plot.empty()) outputs.plot = resolveOutput(o.plot, "plot");
    // Both files are committed at the end, so under one name the plot would replace the audio.
    if (outputs.plot && sameTarget(*outputs.plot, outputs.audio))
        throw BadInput("the plot " + o.plot + " and the output " + o.output + " are one file; choose another name");
    const struct {
        const std::string& path;
        const char* what;
    } read[] = {{o.input, "input"}, {o.automation, "automation file"}};
    for (const auto& [path, what] : read) {
        if (path.empty()) continue;
        // The output takes its name only at the commit, but by then it would replace the file that
        // was read.
        if (replaces(outputs.audio, path))
            throw BadInput("the output " + o.output + " is the " + what + " itself; choose another name");
        if (outputs.plot && replaces(*outputs.plot, path))
            throw BadInput("the plot " + o.plot + " is the " + what + " itself; choose another name");
    }
    if (outputs.plot) checkPlotTarget(*outputs.plot);
    return outputs;
}

// A machine library is read while the render runs (and may be mapped still): never an output.
void checkLibraries(const Outputs& outputs, const Chain& chain) {
    for (const auto& machine : chain) {
        const std::string& library = machine->library().path();
        // The second entry is null without a plot, hence the test inside the loop.
        for (const OutputTarget* target : {&outputs.audio, outputs.plot ? &*outputs.plot : nullptr}) {
            if (target != nullptr && replaces(*target, library))
                throw BadInput("the " + std::string(target == &outputs.audio ? "output " : "plot ") + target->given +
                               " is the machine library " + library + "; choose another name");
        }
    }
}

// What the output holds, counted as it is written: the summary never hides a NaN or an
// infinity behind a peak level.
struct OutputCounts {
    float peak = 0.0f;  // of the finite samples
    int64_t nan = 0, infinite = 0;
    // `count` is in frames, so twice as many interleaved samples are read. The samples that are
    // not finite are counted apart: std::max as called here would silently skip a NaN, and a
    // single infinity would hide the finite peak.
    void add(const float* stereo, int32_t count) {
        for (int32_t i = 0; i < 2 * count; ++i) {
            const float s = stereo[i];
            if (std::isnan(s)) {
                ++nan;
            } else if (std::isinf(s)) {
                ++infinite;
            } else {
                peak = std::max(peak, std::fabs(s));
            }
        }
    }
};

// Float output keeps what lies above full scale and what is not finite; integer and compressed
// output clip it, and write NaN as 0.
std::string peakText(const OutputCounts& counts, bool floatOutput, const std::string& formatName) {
    // Builds the peak part of the summary: a level, or words where no level makes sense, followed
    // by the counts of samples that were not finite. The peak was measured before the output
    // clipped, so a clipped file can report more than 0 dBFS.
    char text[200];
    // An infinity that was clipped sits in the file at full scale, so the level may not be
    // reported below 0 dBFS even when the finite samples are quieter.
    const bool clippedInfinity = counts.infinite > 0 && !floatOutput;
    if (counts.infinite > 0 && floatOutput) {
        std::snprintf(text, sizeof text, "infinite (the output holds %lld infinite samples)",
                      static_cast<long long>(counts.infinite));
    } else if (counts.peak <= 0.0f && !clippedInfinity) {
        // Silence gets its own text. Output made up of NaN alone lands here too, since the peak
        // stays 0, and the NaN count is added below.
        std::snprintf(text, sizeof text, "-inf dBFS");
    } else {
        const bool over = clippedInfinity || counts.peak > kFullScale;
        // With full scale at 32767, a peak of 16384 gives -6.0 dBFS and one of 65534 gives +6.0.
        // If infinities are the only sound, the peak is 0 and its logarithm is minus infinity,
        // which std::max lifts to 0.
        const double level = clippedInfinity ? std::max(0.0, 20.0 * std::log10(counts.peak / kFullScale))
                                             : 20.0 * std::log10(counts.peak / kFullScale);
        const std::string note = !over         ? ""
                                 : floatOutput ? " (above full scale)"
                                               : " (clipped in " + formatName + " output)";
        std::snprintf(text, sizeof text, "%+.1f dBFS%s", level, note.c_str());
    }
    std::string out = text;
    if (counts.infinite > 0 && !floatOutput)
        out += "; " + std::to_string(counts.infinite) + " infinite samples clipped to full scale";
    if (counts.nan > 0)
        out += floatOutput ? "; the output holds " + std::to_string(counts.nan) + " NaN samples"
                           : "; " + std::to_string(counts.nan) + " NaN samples written as 0";
    return out;
}

// Draws one line on stderr that is rewritten in place, and holds the start time behind elapsed().
// The line has no line end, so finish() must run before anything else is printed to stderr.
class ProgressLine {
public:
    ProgressLine(int64_t inputFrames, int rate) : inputFrames_(inputFrames), rate_(rate), shown_(false) {
        start_ = last_ = std::chrono::steady_clock::now();
        // When stderr is redirected, the carriage returns and escape codes would end up in a log,
        // so nothing is drawn unless it is a terminal.
        enabled_ = isatty(STDERR_FILENO) != 0;
    }
    void update(const RenderResult& r) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // Only renders that take more than a second get a progress line, refreshed ten times a second.
        if (now - start_ < std::chrono::seconds(1) || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
        last_ = now;
        shown_ = true;
        // A percentage needs a known input length and makes sense only until the tail begins. A
        // length of -1 or 0 falls to the second form, which also avoids a division by zero. The
        // code \033[K wipes what a longer earlier line left behind.
        if (r.tailFrames == 0 && inputFrames_ > 0)
            std::fprintf(stderr, "\rrendering: %.1f of %.1f s (%d%%)\033[K", seconds(r.inputFrames),
                         seconds(inputFrames_), static_cast<int>(100 * r.inputFrames / inputFrames_));
        else
            std::fprintf(stderr, "\rrendering: %.1f s of input, tail %.1f s\033[K", seconds(r.inputFrames),
                         seconds(r.tailFrames));
    }
    void finish() {
        // Writes nothing if no progress was drawn, so short renders leave no stray codes.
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
    // Both are borrowed and must outlive this object. A null `wave` turns the summary off and
    // leaves a plain pass-through.
    SummarisingSource(Source& inner, WaveSummary* wave) : inner_(inner), wave_(wave) {}
    int samplesPerSecond() const override { return inner_.samplesPerSecond(); }
    int64_t frames() const override { return inner_.frames(); }
    SampleFormat naturalFormat() const override { return inner_.naturalFormat(); }
    int64_t read(float* stereo, int64_t count) override {
        const int64_t got = inner_.read(stereo, count);
        // Adds the frames that were delivered, not the number asked for, so a short read at the
        // end puts no leftover buffer contents into the plot.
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
    // The map is ordered by place, so the first hit is the preset nearest the start of the chain.
    for (const auto& [place, name] : o.presets) {
        const Preset* preset = findPreset(chain.at(place)->info().fullName, name);
        if (preset != nullptr && preset->ticksPerBeat > 0) return preset->ticksPerBeat;
    }
    return o.ticksPerBeat;
}

// Runs in an order that lets mistakes surface early: paths, input and format before a machine is
// loaded, then tempo, library paths and automation before the output file is made. After the
// render the machines are deleted, the plot is drawn, and only then do the files take their names.
int renderFile(const Options& o, const std::vector<std::string>& folders) {
    const Outputs outputs = checkPaths(o);
    std::unique_ptr<Source> source;
    if (o.demo) {
        source = std::make_unique<DemoSource>();
    } else {
        source = std::make_unique<FileSource>(o.input);
    }
    // Only a format typed by the user is refused here. One taken from the input passes, so a
    // 16-bit WAV can be rendered to a compressed file without --format.
    if (!o.format.empty() && compressedSuffix(outputs.audio.path))
        throw BadInput("--format " + o.format + ": " + compressedSuffix(outputs.audio.path) +
                       " holds compressed audio, not a sample format; leave out --format");
    const int rate = source->samplesPerSecond();
    const SampleFormat format = o.format.empty() ? source->naturalFormat() : parseSampleFormat(o.format);
    OutputFile::check(outputs.audio, rate, format);
    // The machines are made before the tick length is known, since a preset may bring it; none of
    // them reads the timing before its first tick.
    Chain chain = buildChain(o, folders, Timing{rate, 1});
    const int ticksPerBeat = ticksPerBeatOf(o, chain);
    const double length = tickLength(rate, o.bpm, ticksPerBeat);
    // Kept as a double so that adding 1 cannot overflow. Lengths with a fraction pass up to the
    // next whole number: 2147483647.5 is accepted and 2147483648 is not.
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

    if (chain.empty()) std::fprintf(stderr, "note: no machine given: the input is copied as it is\n");
    // The library paths are known only once the chain is built, and the output file must not exist
    // yet when this throws.
    checkLibraries(outputs, chain);
    std::string names;
    for (const auto& machine : chain) names += (names.empty() ? "" : ", ") + excerpt(machine->info().shortName);
    const std::string who = chain.size() == 1 ? "the machine " + names : "a machine of the chain (" + names + ")";
    // Resolving the automation values may call into any of the machines, so the phase names the
    // whole chain.
    setPhase(who, "while it gave its value texts");
    Automation automation = o.automation.empty() ? Automation() : Automation::read(o.automation, chain);
    setPhase("", "");
    // 30 s at 44100 Hz are 1323000 frames. The tail may be any finite number, and casting a double
    // beyond the int64_t range is undefined, so it is capped at 1e18 first.
    const int64_t tailLimit = static_cast<int64_t>(std::min(std::round(o.tail * rate), 1e18));
    // Both terms stay within 2^60, so their sum cannot overflow. An unknown input length gives -1,
    // which tells OutputFile that the total is not known.
    const int64_t mostFrames = source->frames() >= 0 && source->frames() < (int64_t{1} << 60)
                                   ? source->frames() + std::min(tailLimit, int64_t{1} << 60)
                                   : -1;
    // The temporary file is created here, after the user's settings have been checked. An
    // exception from here on destroys `output` without a commit.
    OutputFile output(outputs.audio, rate, format, mostFrames);

    WaveSummary inputWave, outputWave;
    OutputCounts counts;
    const bool plotting = !o.plot.empty();
    // The clock starts here, so the time in the summary leaves out loading the machines but
    // includes drawing the plot and committing the files.
    ProgressLine progress(source->frames(), rate);
    SummarisingSource reading(*source, plotting ? &inputWave : nullptr);

    Render render(chain, automation, reading, RenderSettings{timing.samplesPerTick, o.block, tailLimit},
                  [&](const float* stereo, int32_t count) {
                      // Counted from the samples as rendered, before write() rounds or clips them
                      // for the file.
                      counts.add(stereo, count);
                      output.write(stereo, count);
                      if (plotting) outputWave.add(stereo, count);
                  });
    RenderResult result;
    setPhase(who, "during Tick or Work");
    try {
        result = render.run([&](const RenderResult& r) { progress.update(r); });
    } catch (...) {
        // Wipes the progress line before the exception goes on, so that run() prints its message
        // on a clean line.
        progress.finish();
        throw;
    }
    progress.finish();
    // Every machine is gone before any file takes its place: nothing of theirs runs after.
    setPhase(who, "while it was deleted");
    chain.clear();
    setPhase("", "");
    std::unique_ptr<TemporaryFile> plot;
    // The plot goes into a temporary file as well. If drawing it fails, the exception leaves
    // before the audio is committed, and neither file appears.
    if (plotting)
        plot = writePlot(*outputs.plot, (o.demo ? std::string("demo") : o.input) + " -> " + o.output, inputWave,
                         outputWave, rate);
    // The audio first: a plot never stands beside an output that failed.
    output.commit();
    // The two commits are separate steps: if this one fails, the audio already stands under its
    // name.
    if (plot) plot->commit();

    const double took = progress.elapsed();
    const double audio = static_cast<double>(result.inputFrames + result.tailFrames) / rate;
    const std::string formatName = output.compressed() ? output.compressed() : sampleFormatName(format);
    // The summary goes to stderr and covers input and tail together: 60 s of audio in 2 s reads as
    // 30x real time. A compressed container clips whatever the sample format is, so peakText() is
    // told about float output only for an uncompressed one.
    std::fprintf(stderr,
                 "%s: %lld frames, %.2f s of audio + %.2f s of tail, peak %s, %s, took %.2f s, %.0fx real time\n",
                 printable(o.output).c_str(), static_cast<long long>(result.inputFrames + result.tailFrames),
                 static_cast<double>(result.inputFrames) / rate, static_cast<double>(result.tailFrames) / rate,
                 peakText(counts, format == SampleFormat::Float && !output.compressed(), formatName).c_str(),
                 formatName.c_str(), took, took > 0 ? audio / took : 0.0);
    if (automation.unused() > 0)
        std::fprintf(stderr, "note: %zu automation change(s) came after the end of the render and were not used\n",
                     automation.unused());
    return 0;
}

// Called where something was printed. What went to standard output reached it: a full disk or a closed descriptor is a failure.
int checkStandardOutput(int status) {
    int error = stdoutError;
    // The writes went to /dev/null and succeeded, so this failure has to be set by hand.
    if (stdoutWasClosed) error = EBADF;
    // Some errors of earlier writes are reported only by close, which is why its result counts.
    // The descriptor is gone afterwards, so nothing may be printed to standard output after this
    // call.
    if (error == 0 && close(STDOUT_FILENO) != 0 && errno != EBADF) error = errno;
    if (error == 0) return status;
    std::fprintf(stderr, "pelmot-render: writing to standard output failed: %s\n", std::strerror(error));
    // An earlier failure keeps its own status; only a 0 turns into 1.
    return status == 0 ? 1 : status;
}

// Turns the outcome of the whole run into an exit status: 2 for BadInput and HostError, 1 for
// other standard exceptions. BadInput is itself a std::exception, so its handler has to stand
// before the general one.
int run(int argc, char** argv) {
    installSignalHandlers();
    Options o;
    int status;
    try {
        status = parse(argc, argv, o);
        // A status of -1 from parse() means there is work left. Help and version return 0 and skip
        // the folder search.
        if (status < 0) {
            const auto folders = pluginFolders(o.pluginDirs, kPluginPathVariable, PELMOT_PLUGIN_DIR);
            status = o.info || o.json ? describeMachines(o, folders) : renderFile(o, folders);
        }
    } catch (const BadInput& e) {
        std::fprintf(stderr, "pelmot-render: %s\n", e.what());
        status = 2;
    } catch (const HostError& e) {
        std::fprintf(stderr, "pelmot-render: %s\n", printable(e.what()).c_str());
        status = 2;
    } catch (const std::exception& e) {
        // A failure while reading or writing: the input or the disk, not the command line.
        std::fprintf(stderr, "pelmot-render: %s\n", e.what());
        status = 1;
    }
    // A render prints only to stderr, so a closed standard output does not make it fail.
    return o.printed || o.info || o.json ? checkStandardOutput(status) : status;
}

// Descriptors 0, 1 and 2 are open before any file is: a file opened as number 1 would take what
// is printed.
void openStandardDescriptors() {
    // Goes upwards because open returns the lowest free number: with the lower descriptors filled,
    // /dev/null normally lands on fd itself, and the dup2 below covers the case where it does not.
    for (int fd = 0; fd <= 2; ++fd) {
        // fcntl fails with EBADF for a closed descriptor; an open one is left alone.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdoutWasClosed = true;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace
}  // namespace pelmot::render

int main(int argc, char** argv) {
    // Has to come first, before the supervised run opens a file that could take one of the numbers
    // 0 to 2.
    pelmot::render::openStandardDescriptors();
    return pelmot::render::superviseAndRun([&] { return pelmot::render::run(argc, argv); });
}

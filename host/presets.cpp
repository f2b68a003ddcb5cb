/*
 * Holds the preset table and the two ways into it: a lookup by machine and preset name, and a call
 * that sends a preset's values to a machine. Both walk the same table, so a new entry is found,
 * applied and listed in error messages without further changes.
 */
#include "presets.h"

#include <cctype>
#include <string>

#include "host_error.h"
#include "machine.h"

namespace pelmot {

// Levels in tenths of a decibel (Tarvel 960 = 0 dB, Brumex 640 = 0 dB), FeedBack 64 + percent /
// 1.5625, lengths in the LengthUnit they come with (0 tick, 1 ms); a preset in ticks carries the
// ticks per beat it sounds right at.
const std::vector<Preset>& presets() {
    // Built on the first call and kept until the program ends, so pointers from findPreset stay
    // valid. The number after a value list is ticksPerBeat; left out, it is 0. Dub Echo has 6 and
    // 12 ticks at 8 per beat: 0.75 and 1.5 beats, its dotted eighth and dotted quarter.
    static const std::vector<Preset> table = {
        {"pelmot Tarvel",
         "Slapback",
         "One short, bright repeat just behind the note",
         {{"PreLevel", 960},
          {"L:DelayLength", 95},
          {"R:DelayLength", 115},
          {"LengthUnit", 1},
          {"FeedBack", 80},
          {"LPF", 20000},
          {"HPF", 120},
          {"DryLevel", 960},
          {"WetLevel", 1060}}},
        {"pelmot Tarvel",
         "Dub Echo",
         "Dark dotted repeats on the beat grid, a dotted eighth and a dotted quarter",
         {{"PreLevel", 990},
          {"L:DelayLength", 6},
          {"R:DelayLength", 12},
          {"LengthUnit", 0},
          {"FeedBack", 106},
          {"LPF", 2400},
          {"HPF", 180},
          {"DryLevel", 960},
          {"WetLevel", 1040}},
         8},
        {"pelmot Tarvel",
         "Ambient Wash",
         "Long, soft, slowly decaying repeats under the dry sound",
         {{"PreLevel", 960},
          {"L:DelayLength", 740},
          {"R:DelayLength", 990},
          {"LengthUnit", 1},
          {"FeedBack", 118},
          {"LPF", 3500},
          {"HPF", 150},
          {"DryLevel", 930},
          {"WetLevel", 1010}}},
        {"pelmot Tarvel",
         "Wide Quarter",
         "A quarter note on the left, a half note on the right",
         {{"PreLevel", 960},
          {"L:DelayLength", 4},
          {"R:DelayLength", 8},
          {"LengthUnit", 0},
          {"FeedBack", 96},
          {"LPF", 9000},
          {"HPF", 80},
          {"DryLevel", 960},
          {"WetLevel", 1020}},
         4},
        {"pelmot Brumex",
         "Gentle Grit",
         "A little edge on the louder parts",
         {{"Threshold", 240}, {"Drive", 6000}, {"Amount", 5000}}},
        {"pelmot Brumex",
         "Hard Fuzz",
         "Everything above the floor pushed toward a square",
         {{"Threshold", 40}, {"Drive", 8000}, {"Amount", 16383}}},
    };
    return table;
}

namespace {

// Separators become spaces but are not dropped, so "dubecho" does not find "Dub Echo".
std::string folded(std::string_view name) {
    std::string out;
    // The cast comes first because tolower is undefined for negative values other than EOF, which
    // a plain char above 0x7F may be.
    for (char c : name)
        out += (c == '-' || c == '_') ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The machine's name must match exactly; just the preset's name is folded. Null when nothing
// matches.
const Preset* findPreset(std::string_view machineFullName, std::string_view name) {
    for (const Preset& preset : presets())
        if (machineFullName == preset.machine && folded(name) == folded(preset.name)) return &preset;
    return nullptr;
}

void applyPreset(Machine& machine, std::string_view name) {
    const std::string_view fullName = machine.info().fullName;
    const Preset* preset = findPreset(fullName, name);
    if (preset == nullptr) {
        std::string known;
        for (const Preset& p : presets())
            if (fullName == p.machine) known += std::string(known.empty() ? "" : ", ") + p.name;
        throw HostError(std::string(fullName) + " has no preset '" + std::string(name) + "' (" +
                        (known.empty() ? "it has none" : "its presets: " + known) + ")");
    }
    // Reached only with a preset found, so an unknown name changes nothing. ticksPerBeat is not
    // applied here; it is left to the caller.
    for (const PresetValue& v : preset->values) machine.setParameter(v.parameter, v.value);
}

}  // namespace pelmot

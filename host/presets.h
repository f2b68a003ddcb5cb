// The machines' presets: one table for every place that offers them (the LV2 bundle's preset
// files, pelmot-render's --preset). Values are the machines' own raw parameter values.
#ifndef PELMOT_HOST_PRESETS_H
#define PELMOT_HOST_PRESETS_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmot {

class Machine;

struct PresetValue {
    const char* parameter;  // the parameter's name in the machine's records
    int32_t value;
};

struct Preset {
    const char* machine;  // full name, "pelmot Tarvel"
    const char* name;     // what a person picks, "Dub Echo"
    const char* comment;
    // Every parameter of the machine, so that a preset sounds the same whatever came before it.
    std::vector<PresetValue> values;
    // The ticks per beat that its lengths in ticks were set for, 0 for a preset without such
    // lengths. Hosts apply it where the user has not chosen one.
    int32_t ticksPerBeat = 0;
};

const std::vector<Preset>& presets();

// "dub echo", "Dub-Echo" and "dub_echo" all find "Dub Echo".
const Preset* findPreset(std::string_view machineFullName, std::string_view name);

// Sets every value for the next tick. HostError when the machine has no such preset, listing
// those it has.
void applyPreset(Machine& machine, std::string_view name);

}  // namespace pelmot

#endif

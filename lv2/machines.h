// The machines that the LV2 module carries, one plug-in each.
#ifndef PELMOT_LV2_MACHINES_H
#define PELMOT_LV2_MACHINES_H

#include <stddef.h>
#include <string.h>

#include "../host/compiled_machines.h"
#include "controls.h"

namespace pelmot::lv2 {

constexpr ControlRow kDelayControls[] = {
    {"PreLevel", levelScale(960)}, {"LengthUnit", kListScale}, {"FeedBack", percentScale(64)},
    {"LPF", kFrequencyScale},      {"HPF", kFrequencyScale},   {"DryLevel", levelScale(960)},
    {"WetLevel", levelScale(960)},
};
constexpr ControlRow kDriveControls[] = {{"Threshold", levelScale(640)}};

struct PluginMachine {
    const char* uri;          // never changes once published: hosts keep it in their sessions
    const char* turtleFile;   // the plug-in's description in the bundle
    const char* presetFile;   // its presets
    const char* pluginClass;  // its LV2 class, as Turtle
    GetInfoFunction getInfo;
    CreateMachineFunction create;
    const ControlRow* controls;  // parameters not listed are counts
    size_t controlCount;
    // Sent again at a tick whose length differs from the tick before: the machine converts
    // lengths in ticks only when a length value arrives. Null for a machine without such lengths.
    const char* retimedParameter;
    int32_t resetCommand;                // the command behind the Reset trigger; -1 for none
    void (*silence)(MachineInterface*);  // null for a machine without history

    ControlScale scale(const char* parameter) const {
        for (size_t i = 0; i < controlCount; ++i)
            if (strcmp(controls[i].parameter, parameter) == 0) return controls[i].scale;
        return kCountScale;
    }
};

constexpr PluginMachine kPluginMachines[] = {
    {"urn:pelmot:tarvel", "tarvel.ttl", "tarvel-presets.ttl", "lv2:DelayPlugin", DelayInfo, CreateDelay, kDelayControls,
     sizeof kDelayControls / sizeof kDelayControls[0], "LengthUnit", 0, SilenceDelay},
    {"urn:pelmot:brumex", "brumex.ttl", "brumex-presets.ttl", "lv2:DistortionPlugin", DriveInfo, CreateDrive,
     kDriveControls, sizeof kDriveControls / sizeof kDriveControls[0], nullptr, -1, nullptr},
};
constexpr size_t kPluginMachineCount = sizeof kPluginMachines / sizeof kPluginMachines[0];

}  // namespace pelmot::lv2

#endif

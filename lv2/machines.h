// The machines that the LV2 module carries, one plug-in each.
#ifndef PELMOT_LV2_MACHINES_H
#define PELMOT_LV2_MACHINES_H

#include <stddef.h>
#include <string.h>

#include "../host/compiled_machines.h"
#include "controls.h"

namespace pelmot::lv2 {

// The licence of the package (package/copyright: Expat), as LV2 hosts and linters read it.
constexpr const char* kLicense = "http://opensource.org/licenses/MIT";

// One row per parameter, in the machine's parameter order: the control's scale, its name as a
// musician reads it, and what it does to the sound. The symbol comes from the machine's own name
// (symbols.h) and never changes: hosts keep sessions by symbol.
constexpr ControlRow kDelayControls[] = {
    {"PreLevel", levelScale(960), ControlTiming::Glide, "Pre-gain",
     "Gain of the echoes ahead of the limiter. The limiter holds loud echoes at 15 coarse steps, so a high pre-gain "
     "roughens them."},
    {"L:DelayLength", kCountScale, ControlTiming::InBlock, "Left delay",
     "Delay of the left line, in the unit that Length unit sets: ticks follow the host's tempo and Ticks per beat. "
     "At most 1048575 samples."},
    {"R:DelayLength", kCountScale, ControlTiming::InBlock, "Right delay",
     "Delay of the right line, in the unit that Length unit sets: ticks follow the host's tempo and Ticks per beat. "
     "At most 1048575 samples."},
    {"LengthUnit", kListScale, ControlTiming::InBlock, "Length unit",
     "The unit of both delays: tick, ms, samples or 1/256 tick."},
    {"FeedBack", percentScale(64), ControlTiming::InBlock, "Feedback",
     "How much of each echo goes back into its line; it is also the level of the first echo. At 0 % there are no "
     "echoes, below 0 % every other echo is inverted."},
    {"LPF", kFrequencyScale, ControlTiming::AtTick, "Low-pass",
     "Cutoff of the low-pass filter on the echoes. It is not transparent even at 20000 Hz: its coefficient is set at "
     "each tick and falls during the tick, from about 4.5 kHz at a tick's start to 2.4 kHz at its end at 44.1 kHz, 125 "
     "BPM and 4 ticks per beat. That is the delay's sound. A change takes effect at the next tick. The lowest value, "
     "0 Hz, silences the echoes.",
     "0 Hz (no echoes)"},
    {"HPF", kFrequencyScale, ControlTiming::AtTick, "High-pass",
     "Cutoff of the high-pass filter on the echoes; its coefficient falls during each tick as the low-pass filter's "
     "does, and a change takes effect at the next tick. The lowest value, 0 Hz, is off.",
     "off"},
    {"DryLevel", levelScale(960), ControlTiming::Glide, "Dry level", "Level of the input in the output."},
    {"WetLevel", levelScale(960), ControlTiming::Glide, "Wet level", "Level of the echoes in the output."},
};
constexpr ControlRow kDriveControls[] = {
    {"Threshold", levelScale(640), ControlTiming::InBlock, "Threshold",
     "Level above which a sample gets the drive's step toward its sign: the lower it is, the quieter the sounds that "
     "are distorted."},
    {"Drive", kCountScale, ControlTiming::InBlock, "Drive",
     "A plain number from 0 to 32767. The output falls as it rises (a gain of 1 - Drive/32767), and it sets the size "
     "of the step toward the sign, Drive x Amount / 65535 of full scale 32767."},
    {"Amount", kCountScale, ControlTiming::InBlock, "Amount",
     "A plain number from 0 to 16383. The output falls as it rises too (a gain of 1 - Amount/65535), and with Drive "
     "it sets the size of the step toward the sign."},
};

struct PluginMachine {
    const char* uri;          // never changes once published: hosts keep it in their sessions
    const char* turtleFile;   // the plug-in's description in the bundle
    const char* presetFile;   // its presets
    const char* pluginClass;  // its LV2 class, as Turtle
    const char* summary;      // a few words, doap:shortdesc
    const char* comment;      // what it does, for the host's plug-in browser
    GetInfoFunction getInfo;
    CreateMachineFunction create;
    const ControlRow* controls;  // one row per parameter, in parameter order
    size_t controlCount;
    // What the transport and Ticks per beat ports do for this machine.
    const char* transportComment;
    const char* ticksPerBeatComment;
    // Sent again at a tick whose length differs from the tick before: the machine converts
    // lengths in ticks only when a length value arrives. Null for a machine without such lengths.
    const char* retimedParameter;
    int32_t resetCommand;  // the command behind the Reset trigger; -1 for none
    // For a machine with history (null for one without): its Reset in pieces, and its return to
    // silence.
    void (*startClear)(MachineInterface*, DelayClear*);
    void (*continueClear)(MachineInterface*, DelayClear*, int32_t);
    void (*silence)(MachineInterface*, DelayClear*);
    // Around a Tick between ticks, and the gains that level changes glide over; null for a
    // machine whose Tick sets nothing that only a tick may set.
    void (*holdTick)(MachineInterface*, TickHold*);
    void (*restoreTick)(MachineInterface*, const TickHold*);
    float* (*gain)(MachineInterface*, int32_t);

    const ControlRow* row(const char* parameter) const {
        for (size_t i = 0; i < controlCount; ++i)
            if (strcmp(controls[i].parameter, parameter) == 0) return &controls[i];
        return nullptr;
    }
    ControlScale scale(const char* parameter) const {
        const ControlRow* found = row(parameter);
        return found != nullptr ? found->scale : kCountScale;
    }
};

constexpr PluginMachine kPluginMachines[] = {
    {"urn:pelmot:tarvel",
     "tarvel.ttl",
     "tarvel-presets.ttl",
     "lv2:DelayPlugin",
     "Stereo delay",
     "A stereo delay: two lines with lengths in ticks, milliseconds, samples or 1/256 tick, one feedback for both, "
     "a pre-gain into a stepped limiter, and low-pass and high-pass filters on the echoes.",
     DelayInfo,
     CreateDelay,
     kDelayControls,
     sizeof kDelayControls / sizeof kDelayControls[0],
     "The host's tempo and position: ticks follow its tempo and, while its transport rolls, its beat grid.",
     "Ticks in one beat: with the tempo it sets the length of a tick, the unit of delays in ticks.",
     "LengthUnit",
     0,
     StartDelayClear,
     ContinueDelayClear,
     SilenceDelayInPieces,
     HoldDelayTick,
     RestoreDelayTick,
     DelayGain},
    {"urn:pelmot:brumex",
     "brumex.ttl",
     "brumex-presets.ttl",
     "lv2:DistortionPlugin",
     "Drive",
     "A drive: the signal falls as Drive and Amount rise, and every sample above the threshold gets a fixed step "
     "toward its sign, which pushes loud parts toward a square.",
     DriveInfo,
     CreateDrive,
     kDriveControls,
     sizeof kDriveControls / sizeof kDriveControls[0],
     "Read for the tick clock that both plug-ins share; it changes nothing of the drive's sound, whose controls "
     "take effect in the block they change in. Kept so that saved sessions load.",
     "Sets the tick length of the clock that both plug-ins share; it changes nothing of the drive's sound, whose "
     "controls take effect in the block they change in. Kept so that saved sessions load.",
     nullptr,
     -1,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr},
};
constexpr size_t kPluginMachineCount = sizeof kPluginMachines / sizeof kPluginMachines[0];

}  // namespace pelmot::lv2

#endif

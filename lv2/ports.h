// The port layout and the clock that both plug-ins share; the Turtle generator describes the same.
#ifndef PELMOT_LV2_PORTS_H
#define PELMOT_LV2_PORTS_H

#include <stdint.h>

#include "../frame/records.h"

namespace pelmot::lv2 {

// The fixed ports come first; then one control per parameter in parameter order, then the
// trigger of the machine's reset command where it has one. Attributes get no port: hosts keep
// sessions by symbol, and nothing a machine declares as an attribute here changes its sound.
enum Port : uint32_t {
    kInputLeft,
    kInputRight,
    kOutputLeft,
    kOutputRight,
    kTransport,  // atom sequence of time:Position, optional
    kEnabled,    // lv2:enabled: 0 passes the input through
    kTicksPerBeat,
    kFirstParameter,
};

inline uint32_t parameterPort(int parameter) { return kFirstParameter + static_cast<uint32_t>(parameter); }
inline uint32_t resetPort(const MachineInfo& info) { return parameterPort(info.parameterCount); }

// LV2 audio is at full scale 1.0, the machines' samples at 16-bit scale.
const float kFullScale = 32767.0f;

// The longest block handed to Work at once; longer ones are split.
const int32_t kMaxWorkFrames = 256;

// Until the host sends a tempo.
const double kDefaultBeatsPerMinute = 125.0;
const int32_t kDefaultTicksPerBeat = 4;
const int32_t kMinTicksPerBeat = 1;
const int32_t kMaxTicksPerBeat = 32;

// Switching the plug-in on or off fades between its output and its input over this long.
const double kBypassFadeSeconds = 0.005;

// A level change glides from the old gain to the new one over this long, in steps of this many
// frames: at 44.1 kHz 14 steps, none more than a fourteenth of the change.
const double kGlideSeconds = 0.005;
const int32_t kGlideStepFrames = 16;

}  // namespace pelmot::lv2

#endif

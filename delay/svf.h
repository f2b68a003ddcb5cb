// The state-variable filter of the delay's wet path, for both channels at once, each value a float
// held in a double lane. The low-pass and the high-pass filter are each one of these; the low-pass
// takes its low output, the high-pass its high output.
#ifndef PELMOT_DELAY_SVF_H
#define PELMOT_DELAY_SVF_H

#include "lanes.h"

namespace delay_path {

struct SvfPair {
    Pair high;
    Pair low;
    Pair band;
};

// A filter's values as the floats a step rounds them to.
struct SvfFloats {
    FloatLanes high;
    FloatLanes low;
    FloatLanes band;
};

namespace {

// high = u - low - band; band += f * high; low += f * band: each of the three rounded to float
// as it is stored, the arithmetic between the stores in double. Its chain from one low to the
// next is the longest the signal path carries from frame to frame. The floats come back too, so
// that a block's last step hands them to the machine's fields without converting them again.
PELMOT_ALWAYS_INLINE SvfFloats step(SvfPair& s, Pair u, Pair f) {
    const FloatLanes high = narrow(u - s.low - s.band);
    s.high = widen(high);
    const FloatLanes band = narrow(s.band + f * s.high);
    s.band = widen(band);
    const FloatLanes low = narrow(s.low + f * s.band);
    s.low = widen(low);
    return SvfFloats{high, low, band};
}

}  // namespace
}  // namespace delay_path

#endif

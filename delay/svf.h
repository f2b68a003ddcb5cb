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

namespace {

// high = u - low - band; band += f * high; low += f * band: each of the three rounded to float
// as it is stored, the arithmetic between the stores in double. Its chain from one low to the
// next is the longest the signal path carries from frame to frame.
PELMOT_ALWAYS_INLINE void step(SvfPair& s, Pair u, Pair f) {
    s.high = roundToFloat(u - s.low - s.band);
    s.band = roundToFloat(s.band + f * s.high);
    s.low = roundToFloat(s.low + f * s.band);
}

}  // namespace
}  // namespace delay_path

#endif

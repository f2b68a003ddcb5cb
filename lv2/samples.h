// What the LV2 adapter does to each sample on its way to a machine and back, one sample at a time:
// the plain form that the block loops (block_loops_body.h) apply lane by lane. No subnormal float
// is ever computed with here, nor passed on: a subnormal operand or result costs x86 cores a
// hundred cycles or more, and whatever follows the plug-in pays for one in its output. Tests of
// the bits, not the floating-point modes, so that every processor gives the same.
//
// Internal linkage: each path's object file gets its own copy, built for its own instruction set.
#ifndef PELMOT_LV2_SAMPLES_H
#define PELMOT_LV2_SAMPLES_H

#include <cstdint>
#include <cstring>

#include "ports.h"

namespace pelmot::lv2 {

// The smallest magnitude, as bits, whose division by full scale is no subnormal; defined in the
// baseline's object file, so that no static initialiser runs code built for a wider set.
extern const uint32_t kSmallestScaledBits;

namespace {

const uint32_t kSignBit = 0x80000000u;
const uint32_t kExponentBits = 0x7F800000u;

inline uint32_t bitsOf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline float floatOf(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Heard: not a zero once flushed, so a bit of the exponent set (NaN and the infinities included).
inline uint32_t heardBits(float x) { return bitsOf(x) & kExponentBits; }

// A subnormal sample (below FLT_MIN, some 760 dB under full scale) becomes a zero of its sign.
// Written as a mask of the bits to clear, a few vector logic operations in a loop.
inline float flushed(float x) {
    const uint32_t bits = bitsOf(x);
    const uint32_t cleared = (bits & kExponentBits) == 0 ? ~kSignBit : 0u;
    return floatOf(bits & ~cleared);
}

// A machine's sample at LV2's full scale: x / 32767 (a division: a multiplication by the
// reciprocal rounds differently), or a zero of its sign where that would be subnormal. The zero
// is chosen before the division, which leaves a zero as it is, so no quotient is ever subnormal
// and a loop has no branch. NaN and the infinities pass. Magnitudes compare as signed integers:
// without the sign bit both are positive.
inline float fromMachineScale(float x) {
    const uint32_t bits = bitsOf(x);
    const uint32_t cleared =
        static_cast<int32_t>(bits & ~kSignBit) < static_cast<int32_t>(kSmallestScaledBits) ? ~kSignBit : 0u;
    return floatOf(bits & ~cleared) / kFullScale;
}

}  // namespace
}  // namespace pelmot::lv2

#endif

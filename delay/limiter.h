// The delay's stepped limiter: 15 levels E(i) = (1 - i/30) * 32767, i = 0 to 14. A magnitude
// above a level is cut to the first level it exceeds, as a float and with its sign; one at most
// E(14) passes unchanged. In the signal path its input is a feedback sample times the pre-gain, a
// double anywhere between the floats.
//
// limit is the plain 15-step scan; limitLanes gives its bits on every lane without a loop or a
// branch on the signal, and falls back to the scan near a level boundary.
#ifndef PELMOT_DELAY_LIMITER_H
#define PELMOT_DELAY_LIMITER_H

#include <math.h>
#include <stdint.h>

#include "lanes.h"

namespace delay_path {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr float kLimiterStep = 0.033333335f;  // 1/30 of full scale per level
constexpr int kLimiterLevels = 15;

// One value: the first of the levels that |x| exceeds, with the sign of x, or x.
inline double limit(double x) {
    const double magnitude = fabs(x);
    for (int i = 0; i < kLimiterLevels; ++i) {
        const double level = (1.0 - i * double(kLimiterStep)) * double(kFullScale);
        if (level < magnitude) {
            const double stored = float(level);
            return x > 0.0 ? stored : -stored;
        }
    }
    return x;
}

constexpr double kLevelDistance = double(kLimiterStep) * double(kFullScale);
// Adding and taking away 2^52 rounds a double between 0 and 2^52 to a whole number.
constexpr double kWholeNumber = 4503599627370496.0;
// Adding and taking away 1.5 * 2^43 rounds a double between 2^14 and 2^15, where every level
// lies, to a multiple of 2^-9: to the nearest float, as converting it would.
constexpr double kFloatAtLevels = 1.5 * 8796093022208.0;
// The levels as computed lie within 1e-11 of whole multiples of kLevelDistance below full scale,
// and their floats within half a float step (2^-10) of them. An index estimate within this of a
// level boundary, some 0.01 in magnitude, is settled by the scan. The margin must cover the
// float's half step: between a level and its float (a gap that holds no float, but doubles) the
// scan gives the float and the estimate would give the magnitude.
constexpr double kIndexMargin = 1e-5;

// The same limiter on every lane. The level for |x| is the first one it exceeds,
// i = floor((32767 - |x|) / distance) + 1, which the estimate t below, a half under it, gives
// rounded to the nearest whole number; the level comes from the scan's own formula, so the result
// is the scan's to the bit. The index goes no further than 14, so that a magnitude at most E(14)
// is the smaller of the two and passes; taking the smaller also keeps a NaN. An estimate within
// kIndexMargin of a level boundary, or one whose rounding went astray (in any rounding mode but
// the nearest), shows as t lying near a half, and goes to the scan.
template <typename Lanes, typename Mask>
PELMOT_ALWAYS_INLINE Lanes limitLanes(Lanes x) {
    // A scalar in an operation with lanes stands for every lane.
    const Lanes zero = {};
    const Lanes kHalfUnder = zero + (double(kFullScale) + 0.5 * kLevelDistance),
                kPerLevel = zero + 1.0 / kLevelDistance;
    const Lanes kWhole = zero + kWholeNumber, kNearHalf = zero + (0.5 - kIndexMargin),
                kLast = zero + double(kLimiterLevels - 1);
    const Lanes kBelowLast = zero + (double(kLimiterLevels) - 0.25);
    const Lanes kOne = zero + 1.0, kStep = zero + double(kLimiterStep), kScale = zero + double(kFullScale);
    const Lanes kFloat = zero + kFloatAtLevels;
    const Mask kSign = Mask{} + INT64_MIN, kMagnitude = ~kSign;
    const Lanes magnitude = bits(x, kMagnitude);
    // Far above full scale t is 0; below E(14) it stops at 14.75, clear of the boundaries that
    // levels 15 to 30 would have, the last of them at a magnitude of 0.
    const Lanes t = smallerOf(largerOf((kHalfUnder - magnitude) * kPerLevel, zero), kBelowLast);
    const Lanes index = (t + kWhole) - kWhole;
    if (__builtin_expect(anyLane(lessThan(kNearHalf, bits(t - index, kMagnitude))), 0)) {
        Lanes scanned = x;
        for (unsigned lane = 0; lane < sizeof(Lanes) / sizeof(double); ++lane) scanned[lane] = limit(x[lane]);
        return scanned;
    }
    const Lanes level = ((kOne - smallerOf(index, kLast) * kStep) * kScale + kFloat) - kFloat;
    return (Lanes)((Mask)smallerOf(level, magnitude) | ((Mask)x & kSign));
}

PELMOT_ALWAYS_INLINE Pair limitPair(Pair x) { return limitLanes<Pair, PairMask>(x); }
#if PELMOT_TWO_FRAMES
PELMOT_ALWAYS_INLINE Quad limitQuad(Quad x) { return limitLanes<Quad, QuadMask>(x); }
#endif

}  // namespace
}  // namespace delay_path

#endif

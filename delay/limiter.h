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

// Level i as the scan computes it, and as it stores it.
constexpr double scanLevel(int i) { return (1.0 - i * double(kLimiterStep)) * double(kFullScale); }
constexpr double storedLevel(int i) { return float(scanLevel(i)); }

// One value: the first of the levels that |x| exceeds, with the sign of x, or x.
inline double limit(double x) {
    const double magnitude = fabs(x);
    for (int i = 0; i < kLimiterLevels; ++i) {
        const double level = scanLevel(i);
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
// Full scale plus that, a multiple of 2^-9 and so exact. Taking i level distances from it rounds
// once, to that grid, and gives the stored level i in three operations where the scan's formula
// and the rounding take five: a block's first frames wait for their limiter (bench/README.md,
// "Small blocks").
constexpr double kFloatAtFullScale = double(kFullScale) + kFloatAtLevels;
constexpr bool everyLevelFromFullScale() {
    for (int i = 0; i < kLimiterLevels; ++i)
        if ((kFloatAtFullScale - i * kLevelDistance) - kFloatAtLevels != storedLevel(i)) return false;
    return true;
}
static_assert(everyLevelFromFullScale(), "each level i distances below full scale, rounded to the float grid");
// The levels as computed lie within 1e-11 of whole multiples of kLevelDistance below full scale,
// and their floats within half a float step (2^-10) of them. An index estimate within this of a
// level boundary, some 0.01 in magnitude, is settled by the scan. The margin must cover the
// float's half step: between a level and its float (a gap that holds no float, but doubles) the
// scan gives the float and the estimate would give the magnitude.
constexpr double kIndexMargin = 1e-5;

#if defined(__AVX512F__)
typedef double Octet __attribute__((vector_size(64)));
typedef long long OctetIndex __attribute__((vector_size(64)));  // the type the builtins take

// The stored levels by index, in two registers for one permutation to pick from. Index 15 (an
// estimate just below E(14)) gives E(14), as the index taken no further than 14 would.
constexpr Octet kStoredLevelsLow = {storedLevel(0), storedLevel(1), storedLevel(2), storedLevel(3),
                                    storedLevel(4), storedLevel(5), storedLevel(6), storedLevel(7)};
constexpr Octet kStoredLevelsHigh = {storedLevel(8),  storedLevel(9),  storedLevel(10), storedLevel(11),
                                     storedLevel(12), storedLevel(13), storedLevel(14), storedLevel(14)};

// The stored level for each lane of t + 2^52, whose low four bits are the index (vpermt2pd).
// Narrower lanes go in with zeros above them and come back out by shuffles, at most register
// moves. AVX-512 implies the Quad.
PELMOT_ALWAYS_INLINE Octet storedLevels(Octet whole) {
#if defined(__clang__)
    return __builtin_ia32_vpermi2varpd512(kStoredLevelsLow, (OctetIndex)whole, kStoredLevelsHigh);
#else
    return __builtin_ia32_vpermt2varpd512_mask((OctetIndex)whole, kStoredLevelsLow, kStoredLevelsHigh, 0xFF);
#endif
}
PELMOT_ALWAYS_INLINE Quad storedLevels(Quad whole) {
    const Octet level = storedLevels(__builtin_shufflevector(whole, Quad{}, 0, 1, 2, 3, 4, 5, 6, 7));
    return __builtin_shufflevector(level, level, 0, 1, 2, 3);
}
PELMOT_ALWAYS_INLINE Pair storedLevels(Pair whole) {
    const Quad level = storedLevels(__builtin_shufflevector(whole, Pair{}, 0, 1, 2, 3));
    return __builtin_shufflevector(level, level, 0, 1);
}
#endif

// The same limiter on every lane. The level for |x| is the first one it exceeds,
// i = floor((32767 - |x|) / distance) + 1, which the estimate t below, a half under it, gives
// rounded to the nearest whole number; the level is the scan's stored level for that index, so the
// result is the scan's to the bit. The index goes no further than 14, so that a magnitude at most
// E(14) is the smaller of the two and passes; taking the smaller also keeps a NaN. An estimate
// within kIndexMargin of a level boundary, or one whose rounding went astray (in any rounding mode
// but the nearest), shows as t lying near a half, and goes to the scan.
template <typename Lanes, typename Mask>
PELMOT_ALWAYS_INLINE Lanes limitLanes(Lanes x) {
    // A scalar in an operation with lanes stands for every lane.
    const Lanes zero = {};
    const Lanes kHalfUnder = zero + (double(kFullScale) + 0.5 * kLevelDistance),
                kPerLevel = zero + 1.0 / kLevelDistance;
    const Lanes kWhole = zero + kWholeNumber, kNearHalf = zero + (0.5 - kIndexMargin);
    const Lanes kBelowLast = zero + (double(kLimiterLevels) - 0.25);
    const Mask kSign = Mask{} + INT64_MIN, kMagnitude = ~kSign;
    const Lanes magnitude = bits(x, kMagnitude);
    // Far above full scale t is 0; below E(14) it stops at 14.75, clear of the boundaries that
    // levels 15 to 30 would have, the last of them at a magnitude of 0.
    const Lanes t = smallerOf(largerOf((kHalfUnder - magnitude) * kPerLevel, zero), kBelowLast);
    const Lanes whole = t + kWhole;
    const Lanes index = whole - kWhole;
    if (__builtin_expect(anyLane(lessThan(kNearHalf, bits(t - index, kMagnitude))), 0)) {
        Lanes scanned = x;
        for (unsigned lane = 0; lane < sizeof(Lanes) / sizeof(double); ++lane) scanned[lane] = limit(x[lane]);
        return scanned;
    }
#if defined(__AVX512F__)
    const Lanes level = storedLevels(whole);
#else
    const Lanes kLast = zero + double(kLimiterLevels - 1), kFullScaleFloat = zero + kFloatAtFullScale,
                kDistance = zero + kLevelDistance, kFloat = zero + kFloatAtLevels;
    const Lanes level = (kFullScaleFloat - smallerOf(index, kLast) * kDistance) - kFloat;
#endif
    return (Lanes)((Mask)smallerOf(level, magnitude) | ((Mask)x & kSign));
}

PELMOT_ALWAYS_INLINE Pair limitPair(Pair x) { return limitLanes<Pair, PairMask>(x); }
#if PELMOT_TWO_FRAMES
PELMOT_ALWAYS_INLINE Quad limitQuad(Quad x) { return limitLanes<Quad, QuadMask>(x); }
#endif

}  // namespace
}  // namespace delay_path

#endif

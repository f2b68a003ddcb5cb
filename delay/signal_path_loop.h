// The delay's frame loop, included by the source of each path (signal_path*.cpp), each compiled
// for its own instruction set. Everything here has internal linkage, so that no function built
// for a wider set can stand in for the baseline's copy of it in another object file.
//
// Stored values are floats, the arithmetic between two stores is double, as in the plain form of
// the delay: per frame and channel, the input plus the feedback sample into the line, the sample
// read back D frames later times the feedback (the new feedback sample), times the pre-gain, the
// 15-step limiter, times K into the low-pass filter, its low output into the high-pass filter,
// the high-pass output times 1/K times WetLevel plus the input times DryLevel out, and each
// filter coefficient times 0.9999.
#ifndef PELMOT_DELAY_SIGNAL_PATH_LOOP_H
#define PELMOT_DELAY_SIGNAL_PATH_LOOP_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "signal_path.h"

namespace delay_path {
namespace {

// The frame loop's pieces are used more than once; each must be inlined for the block's working
// state to stay in registers.
#define PELMOT_ALWAYS_INLINE __attribute__((always_inline)) inline

constexpr float kFullScale = 32767.0f;
constexpr float kLimiterStep = 0.033333335f;  // 1/30 of full scale per level
constexpr int kLimiterLevels = 15;
// The filters run at half scale: in by K, the float nearest 1/65534, out by 65534.
constexpr float kFilterIn = 1.0f / 65534.0f;
constexpr double kFilterOut = 65534.0;
constexpr float kCoefDecay = 0.9999f;

// Lane masks: all bits set where a comparison holds.
typedef int64_t PairMask __attribute__((vector_size(sizeof(Pair))));

inline Pair splat(double x) { return Pair{x, x}; }
inline Pair bits(Pair x, PairMask mask) { return (Pair)((PairMask)x & mask); }

// narrow rounds each lane to the nearest float, as storing it into a float field does; widen
// gives a float's exact value back as a double.
#if defined(__SSE2__)
PELMOT_ALWAYS_INLINE FloatLanes narrow(Pair x) { return __builtin_ia32_cvtpd2ps(x); }
#if defined(__clang__)
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) {
    return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), Pair);
}
#else
// GCC would widen lane by lane where it can see where the lanes came from.
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) { return __builtin_ia32_cvtps2pd(x); }
#endif
#else
PELMOT_ALWAYS_INLINE FloatLanes narrow(Pair x) { return __builtin_convertvector(x, FloatLanes); }
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) { return __builtin_convertvector(x, Pair); }
#endif
PELMOT_ALWAYS_INLINE Pair roundToFloat(Pair x) { return widen(narrow(x)); }

// high = u - low - band; band += f * high; low += f * band: each of the three rounded to float
// as it is stored, the arithmetic between the stores in double. Its chain from one low to the
// next is the longest the signal path carries from frame to frame.
PELMOT_ALWAYS_INLINE void step(SvfPair& s, Pair u, Pair f) {
    s.high = roundToFloat(u - s.low - s.band);
    s.band = roundToFloat(s.band + f * s.high);
    s.low = roundToFloat(s.low + f * s.band);
}

#if defined(__SSE2__)
// The comparisons as the instructions give them, so that masks stay in vector registers.
inline PairMask lessThan(Pair x, Pair y) { return (PairMask)__builtin_ia32_cmpltpd(x, y); }
inline PairMask atMost(Pair x, Pair y) { return (PairMask)__builtin_ia32_cmplepd(x, y); }
// Both give y where either is NaN.
inline Pair largerOf(Pair x, Pair y) { return __builtin_ia32_maxpd(x, y); }
inline Pair smallerOf(Pair x, Pair y) { return __builtin_ia32_minpd(x, y); }
inline bool anyLane(PairMask mask) { return __builtin_ia32_movmskpd((Pair)mask) != 0; }
// The frame's two floats in one load, widened together.
PELMOT_ALWAYS_INLINE Pair loadFrame(const float* frame) {
    double both;
    memcpy(&both, frame, sizeof both);
    return widen((FloatLanes)Pair{both, 0.0});
}
#else
// where ? a : b, lane by lane.
inline Pair select(PairMask where, Pair a, Pair b) {
    return (Pair)((PairMask)b ^ (((PairMask)a ^ (PairMask)b) & where));
}
inline PairMask lessThan(Pair x, Pair y) { return x < y; }
inline PairMask atMost(Pair x, Pair y) { return x <= y; }
inline Pair largerOf(Pair x, Pair y) { return select(x > y, x, y); }
inline Pair smallerOf(Pair x, Pair y) { return select(x < y, x, y); }
inline bool anyLane(PairMask mask) { return (mask[0] | mask[1]) != 0; }
PELMOT_ALWAYS_INLINE Pair loadFrame(const float* frame) { return Pair{frame[0], frame[1]}; }
#endif

#if defined(__AVX__)
// Two frames side by side, as they lie in the buffer: the left and right channels of the first
// frame in lanes 0 and 1, of the second in lanes 2 and 3. Each lane still does exactly one
// channel's arithmetic for one frame.
#define PELMOT_TWO_FRAMES 1
typedef double Quad __attribute__((vector_size(32)));
typedef float FloatQuad __attribute__((vector_size(16)));
typedef int64_t QuadMask __attribute__((vector_size(sizeof(Quad))));

inline Quad splat4(double x) { return Quad{x, x, x, x}; }
inline Quad bits(Quad x, QuadMask mask) { return (Quad)((QuadMask)x & mask); }
// narrow and widen for two frames (FloatQuad is FloatLanes with all four lanes in use).
PELMOT_ALWAYS_INLINE FloatQuad narrowTwo(Quad x) { return __builtin_ia32_cvtpd2ps256(x); }
#if defined(__clang__)
PELMOT_ALWAYS_INLINE Quad widenTwo(FloatQuad x) { return __builtin_convertvector(x, Quad); }
#else
PELMOT_ALWAYS_INLINE Quad widenTwo(FloatQuad x) { return __builtin_ia32_cvtps2pd256(x); }
#endif
// The predicates of cmpltpd and cmplepd.
inline QuadMask lessThan(Quad x, Quad y) { return (QuadMask)__builtin_ia32_cmppd256(x, y, 1); }
inline QuadMask atMost(Quad x, Quad y) { return (QuadMask)__builtin_ia32_cmppd256(x, y, 2); }
inline Quad largerOf(Quad x, Quad y) { return __builtin_ia32_maxpd256(x, y); }
inline Quad smallerOf(Quad x, Quad y) { return __builtin_ia32_minpd256(x, y); }
inline bool anyLane(QuadMask mask) { return __builtin_ia32_movmskpd256((Quad)mask) != 0; }
PELMOT_ALWAYS_INLINE Quad loadFrames(const float* frames) {
    FloatQuad both;
    memcpy(&both, frames, sizeof both);
    return widenTwo(both);
}
PELMOT_ALWAYS_INLINE Pair firstFrame(Quad x) { return __builtin_shufflevector(x, x, 0, 1); }
PELMOT_ALWAYS_INLINE Pair secondFrame(Quad x) { return __builtin_shufflevector(x, x, 2, 3); }
PELMOT_ALWAYS_INLINE Quad bothFrames(Pair first, Pair second) { return __builtin_shufflevector(first, second, 0, 1, 2, 3); }
#endif

constexpr PairMask kSignBits = {INT64_MIN, INT64_MIN};
constexpr PairMask kMagnitudeBits = ~kSignBits;

// Stepped limiter, one value: the first of the 15 levels E(i) = (1 - i/30) * 32767 that |x|
// exceeds, with the sign of x; at most E(14) passes unchanged.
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
// level boundary, some 0.01 in magnitude, is settled by the scan.
constexpr double kIndexMargin = 1e-5;

// The same limiter on every lane, without a branch on the signal. The level for |x| is the first
// one it exceeds, i = floor((32767 - |x|) / distance) + 1, which the estimate t below, a half
// under it, gives rounded to the nearest whole number; the level comes from the scan's own
// formula, so the result is the scan's to the bit. The index goes no further than 14, so that a
// magnitude at most E(14) is the smaller of the two and passes; taking the smaller also keeps a
// NaN. An estimate within kIndexMargin of a level boundary, or one whose rounding went astray
// (in any rounding mode but the nearest), shows as t lying near a half, and goes to the scan.
template <typename Lanes, typename Mask>
PELMOT_ALWAYS_INLINE Lanes limitLanes(Lanes x) {
    // A scalar in an operation with lanes stands for every lane.
    const Lanes zero = {};
    const Lanes kHalfUnder = zero + (double(kFullScale) + 0.5 * kLevelDistance), kPerLevel = zero + 1.0 / kLevelDistance;
    const Lanes kWhole = zero + kWholeNumber, kNearHalf = zero + (0.5 - kIndexMargin), kLast = zero + double(kLimiterLevels - 1);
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


// A frame's wet signal, and its input times DryLevel for the mix two frames on.
struct Wet {
    Pair signal;
    Pair dry;
};

// A frame up to its wet signal: input, write, advance, read, pre-gain and limiter. Without input
// the frame's inputs are 0.0.
template <bool kHasInput>
PELMOT_ALWAYS_INLINE Wet wetSignal(const float* frame, PathState& s) {
    const Pair in = kHasInput ? loadFrame(frame) : Pair{};
    // A non-finite sample would circle in the feedback loop for good: the line takes 0.
    const Pair written = bits(in, atMost(bits(in, kMagnitudeBits), splat(__DBL_MAX__)));
    const FloatLanes sum = narrow(written + s.fbSample);
    s.lineL[s.pos] = sum[0];
    s.lineR[s.pos] = sum[1];
    s.pos = (s.pos - 1) & kLineMask;
    // With pos advanced, pos + D + 1 is the slot written D frames ago. The product of two floats
    // is exact in double, so the float product is that product rounded to float.
    const FloatLanes back = {s.lineL[(s.pos + s.delayL + 1) & kLineMask], s.lineR[(s.pos + s.delayR + 1) & kLineMask]};
    s.fbSample = widen(back * s.feedback);
    return Wet{limitPair(s.fbSample * s.pre), in * s.dry};
}

#if PELMOT_TWO_FRAMES
// Two frames' wet signals and inputs times DryLevel, frame j in the first half, j + 1 in the second.
struct TwoWet {
    Quad signal;
    Quad dry;
};

// Frames j and j + 1 up to their wet signals. With delays of 2 frames and more frame j + 1 reads
// a slot written before frame j, so both read before either writes, which changes nothing. With
// kOneFrame, a channel whose delay is 1 frame (its lanes set in oneFrame) has frame j + 1 read the
// sample frame j writes: it takes that sample as it goes into the line. Frame j + 1 writes the
// feedback sample that frame j has just read.
template <bool kHasInput, bool kOneFrame>
PELMOT_ALWAYS_INLINE TwoWet wetSignals(const float* frames, FloatLanes oneFrame, PathState& s) {
    const Quad in = kHasInput ? loadFrames(frames) : Quad{};
    const Quad written = bits(in, atMost(bits(in, QuadMask{} + kMagnitudeBits[0]), Quad{} + __DBL_MAX__));
    const int32_t second = (s.pos - 1) & kLineMask;  // the slot frame j + 1 writes
    // With pos advanced past frame j, pos + D + 1 is the slot written D frames before frame j.
    const FloatQuad back = {s.lineL[(s.pos + s.delayL) & kLineMask], s.lineR[(s.pos + s.delayR) & kLineMask],
                            s.lineL[(second + s.delayL) & kLineMask], s.lineR[(second + s.delayR) & kLineMask]};
    if (!kOneFrame) {
        const FloatQuad feedback = {s.feedback[0], s.feedback[1], s.feedback[0], s.feedback[1]};
        const Quad fb = widenTwo(back * feedback);
        const FloatQuad sum = narrowTwo(written + bothFrames(s.fbSample, firstFrame(fb)));
        s.lineL[s.pos] = sum[0];
        s.lineR[s.pos] = sum[1];
        s.lineL[second] = sum[2];
        s.lineR[second] = sum[3];
        s.pos = (second - 1) & kLineMask;
        s.fbSample = secondFrame(fb);
        return TwoWet{limitLanes<Quad, QuadMask>(fb * bothFrames(s.pre, s.pre)), in * bothFrames(s.dry, s.dry)};
    }
    const Pair first = widen(back * s.feedback);
    const FloatQuad sum = narrowTwo(written + bothFrames(s.fbSample, first));
    s.lineL[s.pos] = sum[0];
    s.lineR[s.pos] = sum[1];
    s.lineL[second] = sum[2];
    s.lineR[second] = sum[3];
    s.pos = (second - 1) & kLineMask;
    // Lanes 0 and 1 of sum are frame j's samples; blendvps takes sum's lane where oneFrame's is set.
    const FloatLanes secondBack = __builtin_ia32_blendvps(__builtin_shufflevector(back, back, 2, 3, 2, 3), sum, oneFrame);
    s.fbSample = widen(secondBack * s.feedback);
    const Quad fb = bothFrames(first, s.fbSample);
    return TwoWet{limitLanes<Quad, QuadMask>(fb * bothFrames(s.pre, s.pre)), in * bothFrames(s.dry, s.dry)};
}
#endif

// The coefficients widened, each for both channels.
#if defined(__SSE2__)
PELMOT_ALWAYS_INLINE Pair lowCoef(CoefLanes c) { return widen(c); }
PELMOT_ALWAYS_INLINE Pair highCoef(CoefLanes c) { return widen(__builtin_shufflevector(c, c, 2, 3, 2, 3)); }
#else
PELMOT_ALWAYS_INLINE Pair lowCoef(CoefLanes c) { return __builtin_convertvector(__builtin_shufflevector(c, c, 0, 1), Pair); }
PELMOT_ALWAYS_INLINE Pair highCoef(CoefLanes c) { return __builtin_convertvector(__builtin_shufflevector(c, c, 2, 3), Pair); }
#endif

PELMOT_ALWAYS_INLINE void lowPass(Pair wet, PathState& s) { step(s.lowPass, wet * double(kFilterIn), lowCoef(s.coef)); }

// A frame from its high-pass step on: the step on the frame's low-pass output, then the mix with
// the frame's input times DryLevel, taken when the frame's input was read.
PELMOT_ALWAYS_INLINE void highPassAndMix(float* frame, Pair dry, PathState& s) {
    step(s.highPass, s.lowPass.low, highCoef(s.coef));
    const FloatLanes out = narrow(s.highPass.high * kFilterOut * s.wet + dry);
    memcpy(frame, &out, 2 * sizeof(float));
}

// The per-frame decay of the coefficients whose filters have stepped; the others are multiplied by
// 1, which changes no float. As with the feedback, the float product is the exact double product
// rounded to float.
constexpr CoefLanes kDecayBoth = {kCoefDecay, kCoefDecay, kCoefDecay, kCoefDecay};
constexpr CoefLanes kDecayLow = {kCoefDecay, kCoefDecay, 1.0f, 1.0f};
constexpr CoefLanes kDecayHigh = {1.0f, 1.0f, kCoefDecay, kCoefDecay};
PELMOT_ALWAYS_INLINE void decay(CoefLanes& coef, CoefLanes factor) { coef = coef * factor; }

// The frames of one block, each through the steps in their order, but three frames at a time in
// different steps: frame i + 2 up to its wet signal, frame i + 1 through the low-pass filter and
// frame i through the high-pass filter and the mix. Both filters are chains carried from frame to
// frame; taken apart like this they run side by side, and beside the wet signal of a frame to
// come, instead of each waiting for the other. Every value comes from the same values as in
// frame order, so every bit is the same.
template <bool kHasInput>
inline void runFrames(float* samples, int32_t count, PathState& state) {
    PathState s = state;
    const Wet first = wetSignal<kHasInput>(samples, s);
    lowPass(first.signal, s);
    decay(s.coef, kDecayLow);
    Pair dry = first.dry;
    Wet wet = {};
    if (count > 1) wet = wetSignal<kHasInput>(samples + 2, s);
    float* frame = samples;
    float* const last = samples + 2 * size_t(count - 1);
#if PELMOT_TWO_FRAMES
    // Two frames an iteration, while two more frames follow them: frames h + 2 and h + 3 up to
    // their wet signals together, frame h through the high-pass filter and the mix beside frame
    // h + 1 through the low-pass filter, then frame h + 1 beside frame h + 2. The loop is written
    // out twice by a macro: as a function taking the loop's state by reference it cost the 32-bit
    // AVX2 DLL a tenth of its speed, the state kept in memory between the frames.
#define PELMOT_TWO_FRAMES_LOOP(kOneFrame, oneFrame)                                         \
    for (; frame + 6 <= last; frame += 4) {                                              \
        const TwoWet next = wetSignals<kHasInput, kOneFrame>(frame + 4, oneFrame, s);    \
        highPassAndMix(frame, dry, s);                                                   \
        lowPass(wet.signal, s);                                                          \
        decay(s.coef, kDecayBoth);                                                       \
        highPassAndMix(frame + 2, wet.dry, s);                                           \
        lowPass(firstFrame(next.signal), s);                                             \
        decay(s.coef, kDecayBoth);                                                       \
        dry = firstFrame(next.dry);                                                      \
        wet = Wet{secondFrame(next.signal), secondFrame(next.dry)};                      \
    }
    if (s.delayL >= 2 && s.delayR >= 2) {
        PELMOT_TWO_FRAMES_LOOP(false, FloatLanes{})
    } else {
        const float taken = -0.0f;  // blendvps looks at the sign bit alone
        const FloatLanes oneFrame = {s.delayL == 1 ? taken : 0.0f, s.delayR == 1 ? taken : 0.0f};
        PELMOT_TWO_FRAMES_LOOP(true, oneFrame)
    }
#undef PELMOT_TWO_FRAMES_LOOP
#endif
    for (; frame + 2 < last; frame += 2) {
        const Wet next = wetSignal<kHasInput>(frame + 4, s);
        highPassAndMix(frame, dry, s);
        lowPass(wet.signal, s);
        decay(s.coef, kDecayBoth);
        dry = wet.dry;
        wet = next;
    }
    if (count > 1) {
        highPassAndMix(frame, dry, s);
        lowPass(wet.signal, s);
        decay(s.coef, kDecayBoth);
        dry = wet.dry;
        frame += 2;
    }
    highPassAndMix(frame, dry, s);
    decay(s.coef, kDecayHigh);
    state = s;
}

// The loop as each path's source builds it.
inline void runBlock(PathState& state, float* samples, int32_t count, bool hasInput) {
    if (hasInput) {
        runFrames<true>(samples, count, state);
    } else {
        runFrames<false>(samples, count, state);
    }
}

}  // namespace
}  // namespace delay_path

#endif

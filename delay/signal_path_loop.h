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

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "delay_machine.h"
#include "lanes.h"
#include "limiter.h"
#include "signal_path.h"
#include "svf.h"

namespace delay_path {
namespace {

// The filters run at half scale: in by K, the float nearest 1/65534, out by 65534.
constexpr float kFilterIn = 1.0f / 65534.0f;
constexpr double kFilterOut = 65534.0;
constexpr float kCoefDecay = 0.9999f;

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
    s.fbSample = widen(product(back, s.feedback));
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
        return TwoWet{limitQuad(fb * bothFrames(s.pre, s.pre)), in * bothFrames(s.dry, s.dry)};
    }
    const Pair first = widen(back * s.feedback);
    const FloatQuad sum = narrowTwo(written + bothFrames(s.fbSample, first));
    s.lineL[s.pos] = sum[0];
    s.lineR[s.pos] = sum[1];
    s.lineL[second] = sum[2];
    s.lineR[second] = sum[3];
    s.pos = (second - 1) & kLineMask;
    // Lanes 0 and 1 of sum are frame j's samples; blendvps takes sum's lane where oneFrame's is set.
    const FloatLanes secondBack =
        __builtin_ia32_blendvps(__builtin_shufflevector(back, back, 2, 3, 2, 3), sum, oneFrame);
    s.fbSample = widen(secondBack * s.feedback);
    const Quad fb = bothFrames(first, s.fbSample);
    return TwoWet{limitQuad(fb * bothFrames(s.pre, s.pre)), in * bothFrames(s.dry, s.dry)};
}
#endif

// The coefficients widened, each for both channels.
#if defined(__SSE2__)
PELMOT_ALWAYS_INLINE Pair lowCoef(CoefLanes c) { return widen(c); }
PELMOT_ALWAYS_INLINE Pair highCoef(CoefLanes c) { return widen(__builtin_shufflevector(c, c, 2, 3, 2, 3)); }
#else
PELMOT_ALWAYS_INLINE Pair lowCoef(CoefLanes c) {
    return __builtin_convertvector(__builtin_shufflevector(c, c, 0, 1), Pair);
}
PELMOT_ALWAYS_INLINE Pair highCoef(CoefLanes c) {
    return __builtin_convertvector(__builtin_shufflevector(c, c, 2, 3), Pair);
}
#endif

PELMOT_ALWAYS_INLINE SvfFloats lowPass(Pair wet, PathState& s) {
    return step(s.lowPass, wet * double(kFilterIn), lowCoef(s.coef));
}

// A frame from its high-pass step on: the step on the frame's low-pass output, then the mix with
// the frame's input times DryLevel, taken when the frame's input was read.
PELMOT_ALWAYS_INLINE SvfFloats highPassAndMix(float* frame, Pair dry, PathState& s) {
    const SvfFloats floats = step(s.highPass, s.lowPass.low, highCoef(s.coef));
    const FloatLanes out = narrow(s.highPass.high * kFilterOut * s.wet + dry);
    memcpy(frame, &out, 2 * sizeof(float));
    return floats;
}

// The per-frame decay of the coefficients whose filters have stepped; the others are multiplied by
// 1, which changes no float. As with the feedback, the float product is the exact double product
// rounded to float.
constexpr CoefLanes kDecayBoth = {kCoefDecay, kCoefDecay, kCoefDecay, kCoefDecay};
constexpr CoefLanes kDecayLow = {kCoefDecay, kCoefDecay, 1.0f, 1.0f};
constexpr CoefLanes kDecayHigh = {1.0f, 1.0f, kCoefDecay, kCoefDecay};
PELMOT_ALWAYS_INLINE void decay(CoefLanes& coef, CoefLanes factor) { coef = product(coef, factor); }

// The machine's fields in lanes and back, taken by the loop itself: a copy of them handed between
// StereoWork and the loop put its instructions, and a store and a load on each filter chain, just
// where the next block's start waits for room in the processor's window (bench/README.md, "Small
// blocks"). Field by field, because a load that spans several stores is not forwarded from them:
// it waits until they have reached the cache, behind everything the block before has in flight.
// Every lane holds a float's value, so the conversions back are exact.
PELMOT_ALWAYS_INLINE Pair lanes(float left, float right) { return Pair{left, right}; }
PELMOT_ALWAYS_INLINE SvfPair lanes(const DelayMachine::SvfState& left, const DelayMachine::SvfState& right) {
    return SvfPair{lanes(left.high, right.high), lanes(left.low, right.low), lanes(left.band, right.band)};
}
PELMOT_ALWAYS_INLINE void unpack(const SvfFloats& f, DelayMachine::SvfState& left, DelayMachine::SvfState& right) {
    left = DelayMachine::SvfState{f.high[0], f.low[0], f.band[0]};
    right = DelayMachine::SvfState{f.high[1], f.low[1], f.band[1]};
}

PELMOT_ALWAYS_INLINE PathState load(const DelayMachine& m) {
    PathState s;
    s.lineL = m.delayLineL;
    s.lineR = m.delayLineR;
    s.delayL = m.targetDelayL;
    s.delayR = m.targetDelayR;
    s.pos = m.writePos;
    s.feedback = FloatLanes{m.feedback, m.feedback};
    s.fbSample = lanes(m.feedbackSampleL, m.feedbackSampleR);
    s.coef = CoefLanes{m.lpfCoef, m.lpfCoef, m.hpfCoef, m.hpfCoef};
    s.pre = lanes(m.preGain, m.preGain);
    s.dry = lanes(m.dryGain, m.dryGain);
    s.wet = lanes(m.wetGain, m.wetGain);
    s.lowPass = lanes(m.lpfStateL, m.lpfStateR);
    s.highPass = lanes(m.hpfStateL, m.hpfStateR);
    return s;
}

PELMOT_ALWAYS_INLINE void store(const PathState& s, const SvfFloats& lowPass, const SvfFloats& highPass,
                                DelayMachine& m) {
    m.writePos = s.pos;
    const FloatLanes fbSample = narrow(s.fbSample);
    m.feedbackSampleL = fbSample[0];
    m.feedbackSampleR = fbSample[1];
    m.lpfCoef = s.coef[0];
    m.hpfCoef = s.coef[2];
    unpack(lowPass, m.lpfStateL, m.lpfStateR);
    unpack(highPass, m.hpfStateL, m.hpfStateR);
}

// The frames of one block, each through the steps in their order, but three frames at a time in
// different steps: frame i + 2 up to its wet signal, frame i + 1 through the low-pass filter and
// frame i through the high-pass filter and the mix. Both filters are chains carried from frame to
// frame; taken apart like this they run side by side, and beside the wet signal of a frame to
// come, instead of each waiting for the other. Every value comes from the same values as in
// frame order, so every bit is the same. What each step of this arrangement gained is measured in
// bench/README.md ("Where the cycles go").
//
// At the top of each loop below, with frame i the one `frame` points at:
// - frame i has taken its wet signal and its low-pass step; its high-pass step and its mix come
//   next, with its input times DryLevel in `dry`;
// - frame i + 1, where the block has it, has taken its wet signal (`wet`) and written the lines;
//   its low-pass step comes next, so the lines, `pos` and the feedback sample are those frame
//   i + 2 starts from;
// - the low-pass coefficient (lanes 0 and 1 of `coef`) has decayed i + 1 times in this block, the
//   high-pass coefficient (lanes 2 and 3) i times. In frame order every frame steps both filters,
//   then both coefficients decay; here frame i's low-pass step is done and its high-pass step is
//   not, so the low-pass half is one decay ahead. Hence kDecayLow after frame 0's low-pass step,
//   kDecayBoth after each high-pass step of frame i beside the low-pass step of frame i + 1, and
//   kDecayHigh after the last frame's high-pass step: each coefficient decays once per frame, and
//   every step uses the coefficient that frame order gives it.
template <bool kHasInput>
inline void runFrames(float* samples, int32_t count, DelayMachine& machine) {
    PathState s = load(machine);
    const Wet first = wetSignal<kHasInput>(samples, s);
    SvfFloats lastLowPass = lowPass(first.signal, s);
    decay(s.coef, kDecayLow);
    Pair dry = first.dry;
    Wet wet = {};
    if (count > 1) wet = wetSignal<kHasInput>(samples + 2, s);
    float* frame = samples;
    float* const last = samples + 2 * size_t(count - 1);
#if PELMOT_TWO_FRAMES
    // Two frames an iteration, while two more frames follow them: frames i + 2 and i + 3 up to
    // their wet signals together, frame i through the high-pass filter and the mix beside frame
    // i + 1 through the low-pass filter, then frame i + 1 beside frame i + 2, which leaves frame
    // i + 2 where frame i was at the top. The loop is written
    // out twice by a macro: as a function taking the loop's state by reference it cost the 32-bit
    // AVX2 DLL a tenth of its speed, the state kept in memory between the frames.
#define PELMOT_TWO_FRAMES_LOOP(kOneFrame, oneFrame)                                   \
    for (; frame + 6 <= last; frame += 4) {                                           \
        const TwoWet next = wetSignals<kHasInput, kOneFrame>(frame + 4, oneFrame, s); \
        highPassAndMix(frame, dry, s);                                                \
        lowPass(wet.signal, s);                                                       \
        decay(s.coef, kDecayBoth);                                                    \
        highPassAndMix(frame + 2, wet.dry, s);                                        \
        lowPass(firstFrame(next.signal), s);                                          \
        decay(s.coef, kDecayBoth);                                                    \
        dry = firstFrame(next.dry);                                                   \
        wet = Wet{secondFrame(next.signal), secondFrame(next.dry)};                   \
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
        lastLowPass = lowPass(wet.signal, s);
        decay(s.coef, kDecayBoth);
        dry = wet.dry;
        frame += 2;
    }
    const SvfFloats lastHighPass = highPassAndMix(frame, dry, s);
    decay(s.coef, kDecayHigh);
    store(s, lastLowPass, lastHighPass, machine);
}

// The loop as each path's source builds it.
inline void runBlock(DelayMachine& machine, float* samples, int32_t count, bool hasInput) {
    if (hasInput) {
        runFrames<true>(samples, count, machine);
    } else {
        runFrames<false>(samples, count, machine);
    }
}

}  // namespace
}  // namespace delay_path

#endif

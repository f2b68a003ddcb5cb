#include "delay_machine.h"

#include "../frame/denormal_guard.h"
#include "../frame/parameter_block.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---- Description ----

enum ParameterIndex {
    kPreLevel,
    kDelayLengthL,
    kDelayLengthR,
    kLengthUnit,
    kFeedBack,
    kLpf,
    kHpf,
    kDryLevel,
    kWetLevel,
    kParameterCount
};

// name and description point at the very same text.
const char kParameterNames[kParameterCount][16] = {
    "PreLevel", "L:DelayLength", "R:DelayLength", "LengthUnit", "FeedBack",
    "LPF", "HPF", "DryLevel", "WetLevel",
};

#define PELMOT_ROW(index, type, noValue, min, max, def) \
    {type, kParameterNames[index], kParameterNames[index], min, max, noValue, kParameterFlags, def}

constexpr ParameterInfo kParameters[kParameterCount] = {
    PELMOT_ROW(kPreLevel, kValueTypeWord, kNoValueWord, 0, 1280, 960),  // tenths of dB, 960 = 0 dB
    PELMOT_ROW(kDelayLengthL, kValueTypeWord, kNoValueWord, 1, 10000, 3),
    PELMOT_ROW(kDelayLengthR, kValueTypeWord, kNoValueWord, 1, 10000, 4),
    PELMOT_ROW(kLengthUnit, kValueTypeByte, kNoValueByte, 0, 3, 0),     // tick, ms, sample, 1/256 tick
    PELMOT_ROW(kFeedBack, kValueTypeByte, kNoValueByte, 1, 127, 96),    // (value - 64) / 64
    PELMOT_ROW(kLpf, kValueTypeWord, kNoValueWord, 0, 20000, 20000),    // Hz
    PELMOT_ROW(kHpf, kValueTypeWord, kNoValueWord, 0, 20000, 0),        // Hz
    PELMOT_ROW(kDryLevel, kValueTypeWord, kNoValueWord, 0, 1280, 960),
    PELMOT_ROW(kWetLevel, kValueTypeWord, kNoValueWord, 0, 1280, 960),
};

#undef PELMOT_ROW

const ParameterInfo* const kParameterPointers[] = {
    &kParameters[kPreLevel], &kParameters[kDelayLengthL], &kParameters[kDelayLengthR],
    &kParameters[kLengthUnit], &kParameters[kFeedBack], &kParameters[kLpf],
    &kParameters[kHpf], &kParameters[kDryLevel], &kParameters[kWetLevel],
};

const AttributeInfo kSweep = {"Sweep(numsamples)", 1, 1024, 16};
const AttributeInfo* const kAttributePointers[] = {&kSweep};

typedef DelayMachine::GlobalValues GlobalValues;

static_assert(sizeof(kParameterPointers) / sizeof(kParameterPointers[0]) == kParameterCount,
              "one pointer per parameter row");
static_assert(sizeof(GlobalValues) == parameterValueOffset(kParameters, kParameterCount), "GlobalValues is packed");
PELMOT_ASSERT_VALUE_AT(GlobalValues, preLevel, kParameters, kPreLevel);
PELMOT_ASSERT_VALUE_AT(GlobalValues, delayLengthL, kParameters, kDelayLengthL);
PELMOT_ASSERT_VALUE_AT(GlobalValues, delayLengthR, kParameters, kDelayLengthR);
PELMOT_ASSERT_VALUE_AT(GlobalValues, lengthUnit, kParameters, kLengthUnit);
PELMOT_ASSERT_VALUE_AT(GlobalValues, feedBack, kParameters, kFeedBack);
PELMOT_ASSERT_VALUE_AT(GlobalValues, lpf, kParameters, kLpf);
PELMOT_ASSERT_VALUE_AT(GlobalValues, hpf, kParameters, kHpf);
PELMOT_ASSERT_VALUE_AT(GlobalValues, dryLevel, kParameters, kDryLevel);
PELMOT_ASSERT_VALUE_AT(GlobalValues, wetLevel, kParameters, kWetLevel);
static_assert(sizeof(DelayMachine::AttributeValues) == sizeof(int32_t) * 1, "one word per attribute");

// ---- Constants of the audio ----

const char kAboutText[] =
    "pelmot Tarvel " PELMOT_VERSION "\n"
    "Stereo delay with feedback, a stepped limiter and low- and high-pass filters on the echoes.";

// The longest text of any 32-bit value, "-214748464.0dB" or "-3355443300.0%", and its zero.
char valueText[15];

const char* const kUnitNames[] = {"tick", "ms", "samples", "tick/256"};  // LengthUnit 0 to 3
const uint32_t kUnitCount = sizeof kUnitNames / sizeof kUnitNames[0];

// ln(2^-15): echoes count as gone once they have fallen by 2^-15, about -90.3 dB.
const double kTailDecayLog = -10.39720770839918;

const int32_t kMaxDelay = DelayMachine::kLineLength - 1;
const int32_t kTailMargin = 256;  // frames processed beyond the tail before going idle

// The level constants are single-precision; their products are formed in double.
const float kLevelZeroDb = 960.0f;
const float kTenth = 0.1f;
const float kDecibelExponent = 0.05f;  // 10^(dB / 20)
const float kFeedbackStep = 0.015625f;  // FeedBack 64 +- 64 maps onto -1..1
constexpr float kFullScale = 32767.0f;
constexpr float kLimiterStep = 0.033333335f;  // 1/30 of full scale per level
constexpr int kLimiterLevels = 15;
// The filters run at half scale: in by K, the float nearest 1/65534, out by 65534.
const float kFilterIn = 1.0f / 65534.0f;
const double kFilterOut = 65534.0;
const float kCoefDecay = 0.9999f;
// This state-variable filter diverges for f above sqrt(5) - 1; cutoffs near or above the sample
// rate would get there.
const double kMaxCoef = 1.0;

// Samples of unit `unit` for a length value. The products are 64-bit, so no host timing overflows
// them; what the 32-bit product would give stays the same.
int32_t lengthInSamples(uint16_t value, int32_t unit, const HostTiming& timing) {
    int64_t samples;
    switch (unit) {
        case 0: samples = int64_t(value) * timing.samplesPerTick; break;
        case 1: samples = int64_t(value) * timing.samplesPerSecond / 1000; break;
        case 2: samples = value; break;
        // An arithmetic shift: the floor of the division by 256, as the 32-bit shift gave.
        default: samples = (int64_t(value) * timing.samplesPerTick) >> 8; break;
    }
    if (samples < 1) return 1;
    if (samples > kMaxDelay) return kMaxDelay;
    return int32_t(samples);
}

// 10^((value - 960) / 200), from tenths of a decibel.
float levelToGain(uint16_t value) {
    const double exponent = (double(value) - kLevelZeroDb) * double(kTenth) * double(kDecibelExponent);
    return float(pow(10.0, exponent));
}

float coefficient(float cutoff, double samplesPerSecond) {
    const double coef = double(cutoff) / samplesPerSecond;
    return float(coef > kMaxCoef ? kMaxCoef : coef);
}

// tail = M + M * ln(2^-15) / ln|F|: frames until echoes of feedback F on a delay of M samples
// have decayed by 2^-15. |F| >= 1 never decays and gives 0, as does anything not finite.
int32_t tailFrames(int32_t longestDelay, float feedback) {
    const double quotient = kTailDecayLog / log(fabs(double(feedback)));  // 0 for F = 0
    const double product = quotient * longestDelay;
    if (!(fabs(quotient) < HUGE_VAL) || !(fabs(product) < HUGE_VAL)) return 0;
    const double tail = double(longestDelay) + trunc(product);
    if (tail <= 0.0) return 0;
    if (tail >= 2147483647.0) return INT32_MAX;
    return int32_t(tail);
}

// The pages of a fresh allocation this large are mapped only when first written, each then
// costing a fault into the kernel: in the audio path, with a long delay, one every 1024 frames a
// line. Writing a zero into every page here, where the lines are allocated, takes them all now.
void touchPages(float* line) {
    const int32_t kFloatsPerPage = 4096 / sizeof(float);
    volatile float* const slots = line;
    for (int32_t i = 0; i < DelayMachine::kLineLength; i += kFloatsPerPage) slots[i] = 0.0f;
}

// ---- The signal path ----

// The frame loop's pieces are used more than once; each must be inlined for the block's working
// state to stay in registers.
#define PELMOT_ALWAYS_INLINE __attribute__((always_inline)) inline

typedef DelayMachine::Pair Pair;
typedef DelayMachine::FloatLanes FloatLanes;
typedef DelayMachine::SvfPair SvfPair;
// Lane masks: all bits set where a comparison holds.
typedef int64_t PairMask __attribute__((vector_size(sizeof(Pair))));

inline Pair splat(double x) { return Pair{x, x}; }
inline Pair bits(Pair x, PairMask mask) { return (Pair)((PairMask)x & mask); }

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
    return DelayMachine::widen((FloatLanes)Pair{both, 0.0});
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

const PairMask kSignBits = {INT64_MIN, INT64_MIN};
const PairMask kMagnitudeBits = ~kSignBits;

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

// The same limiter on both lanes, without a branch on the signal. The level for |x| is the first
// one it exceeds, i = floor((32767 - |x|) / distance) + 1, which the estimate t below, a half
// under it, gives rounded to the nearest whole number; the level comes from the scan's own
// formula, so the result is the scan's to the bit. The index goes no further than 14, so that a
// magnitude at most E(14) is the smaller of the two and passes; taking the smaller also keeps a
// NaN. An estimate within kIndexMargin of a level boundary, or one whose rounding went astray
// (in any rounding mode but the nearest), shows as t lying near a half, and goes to the scan.
PELMOT_ALWAYS_INLINE Pair limitPair(Pair x) {
    const Pair kHalfUnder = splat(double(kFullScale) + 0.5 * kLevelDistance), kPerLevel = splat(1.0 / kLevelDistance);
    const Pair kWhole = splat(kWholeNumber), kNearHalf = splat(0.5 - kIndexMargin), kLast = splat(kLimiterLevels - 1);
    const Pair kBelowLast = splat(kLimiterLevels - 0.25);
    const Pair kOne = splat(1.0), kStep = splat(double(kLimiterStep)), kScale = splat(double(kFullScale));
    const Pair kFloat = splat(kFloatAtLevels);
    const Pair magnitude = bits(x, kMagnitudeBits);
    // Far above full scale t is 0; below E(14) it stops at 14.75, clear of the boundaries that
    // levels 15 to 30 would have, the last of them at a magnitude of 0.
    const Pair t = smallerOf(largerOf((kHalfUnder - magnitude) * kPerLevel, Pair{}), kBelowLast);
    const Pair index = (t + kWhole) - kWhole;
    if (anyLane(lessThan(kNearHalf, bits(t - index, kMagnitudeBits)))) return Pair{limit(x[0]), limit(x[1])};
    const Pair level = ((kOne - smallerOf(index, kLast) * kStep) * kScale + kFloat) - kFloat;
    return (Pair)((PairMask)smallerOf(level, magnitude) | ((PairMask)x & kSignBits));
}

// A block's working copy of the signal path's fields, both channels in lanes; every lane of a
// stored field holds a float's value.
struct PathState {
    float* lineL;
    float* lineR;
    int32_t delayL;
    int32_t delayR;
    int32_t pos;
    FloatLanes feedback;  // in lanes 0 and 1
    Pair fbSample;
    FloatLanes coef;      // lpfCoef of the next low-pass step, hpfCoef of the next high-pass step
    Pair coefWide;        // the same, widened
    Pair pre;
    Pair dry;
    Pair wet;
    SvfPair lowPass;
    SvfPair highPass;
};

// A frame up to its wet signal: input, write, advance, read, pre-gain and limiter. Without input
// the frame's inputs are 0.0.
template <bool kHasInput>
PELMOT_ALWAYS_INLINE Pair wetSignal(const float* frame, PathState& s) {
    const Pair in = kHasInput ? loadFrame(frame) : Pair{};
    // A non-finite sample would circle in the feedback loop for good: the line takes 0.
    const Pair written = bits(in, atMost(bits(in, kMagnitudeBits), splat(__DBL_MAX__)));
    const FloatLanes sum = DelayMachine::narrow(written + s.fbSample);
    s.lineL[s.pos] = sum[0];
    s.lineR[s.pos] = sum[1];
    s.pos = (s.pos - 1) & DelayMachine::kLineMask;
    // With pos advanced, pos + D + 1 is the slot written D frames ago. The product of two floats
    // is exact in double, so the float product is that product rounded to float.
    const FloatLanes back = {s.lineL[(s.pos + s.delayL + 1) & DelayMachine::kLineMask],
                             s.lineR[(s.pos + s.delayR + 1) & DelayMachine::kLineMask]};
    s.fbSample = DelayMachine::widen(back * s.feedback);
    return limitPair(s.fbSample * s.pre);
}

PELMOT_ALWAYS_INLINE void lowPass(Pair wet, PathState& s) {
    s.lowPass.step(wet * double(kFilterIn), __builtin_shufflevector(s.coefWide, s.coefWide, 0, 0));
}

// A frame from its high-pass step on: the step on the frame's low-pass output, then the mix with
// the frame's input, which is still in the buffer until this writes the output over it.
template <bool kHasInput>
PELMOT_ALWAYS_INLINE void highPassAndMix(float* frame, PathState& s) {
    s.highPass.step(s.lowPass.low, __builtin_shufflevector(s.coefWide, s.coefWide, 1, 1));
    const Pair in = kHasInput ? loadFrame(frame) : Pair{};
    const FloatLanes out = DelayMachine::narrow(s.highPass.high * kFilterOut * s.wet + in * s.dry);
    memcpy(frame, &out, 2 * sizeof(float));
}

// The per-frame decay of the coefficients, for the lanes whose filter has just stepped; the other
// lane is multiplied by 1, which changes no float. As with the feedback, the float product is
// the exact double product rounded to float.
PELMOT_ALWAYS_INLINE void decay(PathState& s, FloatLanes factor) {
    s.coef = s.coef * factor;
    s.coefWide = DelayMachine::widen(s.coef);
}

// The frames of one block, each through the steps in their order, but three frames at a time in
// different steps: frame i + 2 up to its wet signal, frame i + 1 through the low-pass filter and
// frame i through the high-pass filter and the mix. Both filters are chains carried from frame to
// frame; taken apart like this they run side by side, and beside the wet signal of a frame to
// come, instead of each waiting for the other. Every value comes from the same values as in
// frame order, so every bit is the same.
template <bool kHasInput>
inline void runFrames(float* samples, int32_t count, PathState& state) {
    const float d = kCoefDecay;
    const FloatLanes kDecayBoth = {d, d}, kDecayLow = {d, 1.0f}, kDecayHigh = {1.0f, d};
    PathState s = state;
    Pair wet = wetSignal<kHasInput>(samples, s);
    lowPass(wet, s);
    decay(s, kDecayLow);
    if (count > 1) wet = wetSignal<kHasInput>(samples + 2, s);
    float* frame = samples;
    for (float* const last = samples + 2 * size_t(count - 1); frame + 2 < last; frame += 2) {
        const Pair next = wetSignal<kHasInput>(frame + 4, s);
        highPassAndMix<kHasInput>(frame, s);
        lowPass(wet, s);
        decay(s, kDecayBoth);
        wet = next;
    }
    if (count > 1) {
        highPassAndMix<kHasInput>(frame, s);
        lowPass(wet, s);
        decay(s, kDecayBoth);
        frame += 2;
    }
    highPassAndMix<kHasInput>(frame, s);
    decay(s, kDecayHigh);
    state = s;
}

inline Pair lanes(float left, float right) { return Pair{left, right}; }
inline SvfPair lanes(const DelayMachine::SvfState& left, const DelayMachine::SvfState& right) {
    return SvfPair{lanes(left.high, right.high), lanes(left.low, right.low), lanes(left.band, right.band)};
}
// Every lane holds a float's value, so the conversions back are exact.
inline void unpack(const SvfPair& pair, DelayMachine::SvfState& left, DelayMachine::SvfState& right) {
    left = DelayMachine::SvfState{float(pair.high[0]), float(pair.low[0]), float(pair.band[0])};
    right = DelayMachine::SvfState{float(pair.high[1]), float(pair.low[1]), float(pair.band[1])};
}

}  // namespace

const MachineInfo kDelayInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0, 0,
    kParameterCount, 0, kParameterPointers,
    1, kAttributePointers,
    "pelmot Tarvel", "Tarvel", "pelmot", "Reset\nAbout...", NULL,
};

DelayMachine::DelayMachine()
    : lengthValueL(0), lengthValueR(0), targetDelayL(0), targetDelayR(0), feedback(0.0f),
      delayLineL(NULL), delayLineR(NULL), feedbackSampleL(0.0f), feedbackSampleR(0.0f), writePos(0),
      lengthUnit(0), sweepRate(0), idle(true), silentCount(0), tailLength(0), lpfCutoff(0.0f),
      hpfCutoff(0.0f), sampleRate(0.0f), lpfCoef(0.0f), hpfCoef(0.0f), lpfStateL(), lpfStateR(),
      hpfStateL(), hpfStateR(), preGain(0.0f), dryGain(0.0f), wetGain(0.0f) {
    globalValues = &values;
    attributeValues = &attributes.sweep;
}

DelayMachine::~DelayMachine() {
    free(delayLineL);
    free(delayLineR);
}

void DelayMachine::Tick() {
    const HostTiming& timing = *hostTiming;

    // The tail of the delays and feedback from before this tick...
    const int32_t previousTail = tailFrames(targetDelayL > targetDelayR ? targetDelayL : targetDelayR, feedback);

    // The unit first, so that lengths arriving with it are converted under it.
    if (values.lengthUnit != kNoValueByte) {
        lengthUnit = values.lengthUnit;
        targetDelayL = lengthInSamples(lengthValueL, lengthUnit, timing);
        targetDelayR = lengthInSamples(lengthValueR, lengthUnit, timing);
    }
    if (values.delayLengthL != kNoValueWord) {
        lengthValueL = values.delayLengthL;
        targetDelayL = lengthInSamples(lengthValueL, lengthUnit, timing);
    }
    if (values.delayLengthR != kNoValueWord) {
        lengthValueR = values.delayLengthR;
        targetDelayR = lengthInSamples(lengthValueR, lengthUnit, timing);
    }
    if (values.feedBack != kNoValueByte) feedback = float(int32_t(values.feedBack) - 64) * kFeedbackStep;
    // ...or that of the values this tick brings, when it is longer: a sound that began under the
    // old values is echoed under the new ones, so the new tail must be let run too. Without it the
    // first tick's tail, that of the constructor's zeros, would cut a hit in the first tick with
    // every echo still to come.
    const int32_t tail = tailFrames(targetDelayL > targetDelayR ? targetDelayL : targetDelayR, feedback);
    tailLength = tail > previousTail ? tail : previousTail;

    if (values.lpf != kNoValueWord) lpfCutoff = float(values.lpf);
    if (values.hpf != kNoValueWord) hpfCutoff = float(values.hpf);

    // At every tick: follows the sample rate and undoes the per-frame decay.
    sampleRate = float(timing.samplesPerSecond);
    // The low-pass divides by the host's integer rate, the high-pass by the float copy it keeps:
    // the two agree for every rate up to 2^24, which a float holds exactly, and part only for
    // rates a float must round, where each filter keeps its own divisor.
    lpfCoef = coefficient(lpfCutoff, double(timing.samplesPerSecond));
    hpfCoef = coefficient(hpfCutoff, double(sampleRate));

    if (values.preLevel != kNoValueWord) preGain = levelToGain(values.preLevel);
    if (values.dryLevel != kNoValueWord) dryGain = levelToGain(values.dryLevel);
    if (values.wetLevel != kNoValueWord) wetGain = levelToGain(values.wetLevel);
}

void DelayMachine::ApplyAttributes() { sweepRate = attributes.sweep; }

void DelayMachine::RunCommand(int32_t command) {
    switch (command) {
        case 0:  // Reset: the lines only; feedback samples, filters and position carry on
            if (delayLineL != NULL) memset(delayLineL, 0, sizeof(float) * kLineLength);
            if (delayLineR != NULL) memset(delayLineR, 0, sizeof(float) * kLineLength);
            break;
        case 1:
            hostCallbacks->ShowMessage(kAboutText);
            break;
        default:
            break;
    }
}

const char* DelayMachine::FormatValue(int32_t parameter, int32_t value) {
    switch (uint32_t(parameter)) {
        case kPreLevel:
        case kDryLevel:
        case kWetLevel:
            snprintf(valueText, sizeof valueText, "%.1fdB", (double(value) - kLevelZeroDb) * double(kTenth));
            return valueText;
        case kLengthUnit:
            if (uint32_t(value) >= kUnitCount) return NULL;
            snprintf(valueText, sizeof valueText, "%s", kUnitNames[value]);
            return valueText;
        case kFeedBack:
            snprintf(valueText, sizeof valueText, "%.1f%%", (double(value) - 64.0) * 1.5625);
            return valueText;
        case kLpf:
        case kHpf:
            snprintf(valueText, sizeof valueText, "%iHz", int(value));
            return valueText;
        default:  // the lengths have no text, nor does any index above 8
            return NULL;
    }
}

MachineExtension* DelayMachine::GetExtension() { return &extension; }

void DelayMachine::Hook20(HostValue) {}

bool DelayMachine::MonoWork(float*, int32_t, int32_t) { return false; }

void DelayMachine::Hook24(HostValue) {}

void DelayMachine::InitHook(HostValue) {
    ForwardPosition10(1);
    writePos = 0;
    // calloc's zero bits are 0.0f. Without both lines the machine stays silent: StereoWork
    // declines every block and Reset has nothing to clear.
    delayLineL = static_cast<float*>(calloc(kLineLength, sizeof(float)));
    delayLineR = static_cast<float*>(calloc(kLineLength, sizeof(float)));
    if (delayLineL == NULL || delayLineR == NULL) {
        free(delayLineL);
        free(delayLineR);
        delayLineL = NULL;
        delayLineR = NULL;
    } else {
        touchPages(delayLineL);
        touchPages(delayLineR);
    }
    feedbackSampleL = 0.0f;
    feedbackSampleR = 0.0f;
    lengthUnit = 0;
    lpfCutoff = 0.0f;
    hpfCutoff = 0.0f;
    sampleRate = 22050.0f;
    lpfStateL = lpfStateR = hpfStateL = hpfStateR = SvfState();
    idle = true;
    silentCount = 0;
}

bool DelayMachine::StereoWork(float* samples, int32_t count, int32_t mode) {
    if (mode == 0 || delayLineL == NULL) return false;
    const bool hasInput = (mode & kModeInput) != 0;
    if (hasInput) {
        idle = false;
        silentCount = 0;
    } else if (idle) {
        return false;
    } else {
        // 64-bit, so that no block size or tail length overflows the count.
        const int64_t silent = int64_t(silentCount) + count;
        silentCount = silent > INT32_MAX ? INT32_MAX : int32_t(silent);
        if (silent >= int64_t(tailLength) + kTailMargin) idle = true;
    }

    if (count < 1) return true;  // the host passes at least one frame; the loop relies on it

    // Subnormal floats far down a decaying tail would slow every frame severalfold.
    const DenormalGuard flushSubnormals;
    PathState state;
    state.lineL = delayLineL;
    state.lineR = delayLineR;
    state.delayL = targetDelayL;
    state.delayR = targetDelayR;
    state.pos = writePos;
    state.feedback = FloatLanes{feedback, feedback};
    state.fbSample = lanes(feedbackSampleL, feedbackSampleR);
    state.coef = FloatLanes{lpfCoef, hpfCoef};
    state.coefWide = lanes(lpfCoef, hpfCoef);
    state.pre = splat(preGain);
    state.dry = splat(dryGain);
    state.wet = splat(wetGain);
    state.lowPass = lanes(lpfStateL, lpfStateR);
    state.highPass = lanes(hpfStateL, hpfStateR);

    if (hasInput) {
        runFrames<true>(samples, count, state);
    } else {
        runFrames<false>(samples, count, state);
    }

    writePos = state.pos;
    feedbackSampleL = float(state.fbSample[0]);
    feedbackSampleR = float(state.fbSample[1]);
    lpfCoef = state.coef[0];
    hpfCoef = state.coef[1];
    unpack(state.lowPass, lpfStateL, lpfStateR);
    unpack(state.highPass, hpfStateL, hpfStateR);
    return true;
}

// The header and the value blocks where the host's 32-bit process finds them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DelayMachine, extension) == 7 * sizeof(void*), "extension at header word 7");
static_assert(offsetof(DelayMachine, values) == 9 * sizeof(void*), "GlobalValues right after the header");
static_assert(offsetof(DelayMachine, attributes) == offsetof(DelayMachine, values) + sizeof(GlobalValues),
              "AttributeValues right after GlobalValues");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(DelayMachine, extension) == 28, "extension at 28");
static_assert(offsetof(DelayMachine, values) == 36, "GlobalValues at 36");
static_assert(offsetof(DelayMachine, attributes) == 52, "AttributeValues at 52");
#endif
#pragma GCC diagnostic pop

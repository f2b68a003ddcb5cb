#include "delay_machine.h"

#include "../frame/denormal_guard.h"
#include "../frame/parameter_block.h"
#include "signal_path.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---- Description ----

enum ParameterIndex : int32_t {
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

// One row per parameter, in index order.
constexpr ParameterInfo kParameters[kParameterCount] = {
    parameterRecord(kValueTypeWord, "PreLevel", 0, 1280, 960),  // tenths of dB, 960 = 0 dB
    parameterRecord(kValueTypeWord, "L:DelayLength", 1, 10000, 3),
    parameterRecord(kValueTypeWord, "R:DelayLength", 1, 10000, 4),
    parameterRecord(kValueTypeByte, "LengthUnit", 0, 3, 0),   // tick, ms, sample, 1/256 tick
    parameterRecord(kValueTypeByte, "FeedBack", 1, 127, 96),  // (value - 64) / 64
    parameterRecord(kValueTypeWord, "LPF", 0, 20000, 20000),  // Hz
    parameterRecord(kValueTypeWord, "HPF", 0, 20000, 0),      // Hz
    parameterRecord(kValueTypeWord, "DryLevel", 0, 1280, 960),
    parameterRecord(kValueTypeWord, "WetLevel", 0, 1280, 960),
};

const ParameterInfo* const kParameterPointers[] = {
    &kParameters[kPreLevel],   &kParameters[kDelayLengthL], &kParameters[kDelayLengthR],
    &kParameters[kLengthUnit], &kParameters[kFeedBack],     &kParameters[kLpf],
    &kParameters[kHpf],        &kParameters[kDryLevel],     &kParameters[kWetLevel],
};

const AttributeInfo kSweep = {"Sweep(numsamples)", 1, 1024, 16};
const AttributeInfo* const kAttributePointers[] = {&kSweep};

typedef DelayMachine::GlobalValues GlobalValues;

static_assert(sizeof kParameterPointers / sizeof kParameterPointers[0] == kParameterCount, "one pointer per row");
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

// clang-format off
const char kAboutText[] =
    "pelmot Tarvel " PELMOT_VERSION "\n"
    "Stereo delay with feedback, a stepped limiter and low- and high-pass filters on the echoes.";
// clang-format on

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
const float kDecibelExponent = 0.05f;   // 10^(dB / 20)
const float kFeedbackStep = 0.015625f;  // FeedBack 64 +- 64 maps onto -1..1
// This state-variable filter diverges for f above sqrt(5) - 1; cutoffs near or above the sample
// rate would get there.
const double kMaxCoef = 1.0;

// Samples of unit `unit` for a length value. The products are 64-bit, so no host timing overflows
// them; what the 32-bit product would give stays the same.
int32_t lengthInSamples(uint16_t value, int32_t unit, const HostTiming& timing) {
    int64_t samples;
    switch (unit) {
        case 0:
            samples = int64_t(value) * timing.samplesPerTick;
            break;
        case 1:
            samples = int64_t(value) * timing.samplesPerSecond / 1000;
            break;
        case 2:
            samples = value;
            break;
        // An arithmetic shift: the floor of the division by 256, as the 32-bit shift gave.
        default:
            samples = (int64_t(value) * timing.samplesPerTick) >> 8;
            break;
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

static_assert(delay_path::kLineMask == DelayMachine::kLineMask, "the loop indexes the lines as they are allocated");

}  // namespace

// clang-format off
const MachineInfo kDelayInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0, 0,
    kParameterCount, 0, kParameterPointers,
    1, kAttributePointers,
    "pelmot Tarvel", "Tarvel", "pelmot", "Reset\nAbout...", NULL,
};
// clang-format on

DelayMachine::DelayMachine()
    : lengthValueL(0),
      lengthValueR(0),
      targetDelayL(0),
      targetDelayR(0),
      feedback(0.0f),
      delayLineL(NULL),
      delayLineR(NULL),
      feedbackSampleL(0.0f),
      feedbackSampleR(0.0f),
      writePos(0),
      lengthUnit(0),
      sweepRate(0),
      idle(true),
      silentCount(0),
      tailLength(0),
      lpfCutoff(0.0f),
      hpfCutoff(0.0f),
      sampleRate(0.0f),
      lpfCoef(0.0f),
      hpfCoef(0.0f),
      lpfStateL(),
      lpfStateR(),
      hpfStateL(),
      hpfStateR(),
      preGain(0.0f),
      dryGain(0.0f),
      wetGain(0.0f),
      signalPath(delay_path::kPathBaseline) {
    globalValues = &values;
    attributeValues = &attributes.sweep;
}

DelayMachine::~DelayMachine() {
    free(delayLineL);
    free(delayLineR);
}

int32_t DelayMachine::longestDelay() const { return targetDelayL > targetDelayR ? targetDelayL : targetDelayR; }

void DelayMachine::followLength(int32_t parameter, uint16_t value, bool unitArrives, uint16_t& lengthValue,
                                int32_t& targetDelay) {
    const bool lengthArrives = carriesValue(kParameters[parameter], value);
    if (lengthArrives) lengthValue = value;
    if (lengthArrives || unitArrives) targetDelay = lengthInSamples(lengthValue, lengthUnit, *hostTiming);
}

void DelayMachine::Tick() {
    const HostTiming& timing = *hostTiming;

    // The tail of the delays and feedback from before this tick...
    const int32_t previousTail = tailFrames(longestDelay(), feedback);

    // The unit first, so that lengths arriving with it are converted under it.
    const bool unitArrives = carriesValue(kParameters[kLengthUnit], values.lengthUnit);
    if (unitArrives) lengthUnit = values.lengthUnit;
    followLength(kDelayLengthL, values.delayLengthL, unitArrives, lengthValueL, targetDelayL);
    followLength(kDelayLengthR, values.delayLengthR, unitArrives, lengthValueR, targetDelayR);
    if (carriesValue(kParameters[kFeedBack], values.feedBack)) {
        feedback = float(int32_t(values.feedBack) - 64) * kFeedbackStep;
    }
    // ...or that of the values this tick brings, when it is longer: a sound that began under the
    // old values is echoed under the new ones, so the new tail must be let run too. Without it the
    // first tick's tail, that of the constructor's zeros, would cut a hit in the first tick with
    // every echo still to come.
    const int32_t tail = tailFrames(longestDelay(), feedback);
    tailLength = tail > previousTail ? tail : previousTail;

    if (carriesValue(kParameters[kLpf], values.lpf)) lpfCutoff = float(values.lpf);
    if (carriesValue(kParameters[kHpf], values.hpf)) hpfCutoff = float(values.hpf);

    // At every tick: follows the sample rate and undoes the per-frame decay.
    sampleRate = float(timing.samplesPerSecond);
    // The low-pass divides by the host's integer rate, the high-pass by the float copy it keeps:
    // the two agree for every rate up to 2^24, which a float holds exactly, and part only for
    // rates a float must round, where each filter keeps its own divisor.
    lpfCoef = coefficient(lpfCutoff, double(timing.samplesPerSecond));
    hpfCoef = coefficient(hpfCutoff, double(sampleRate));

    if (carriesValue(kParameters[kPreLevel], values.preLevel)) preGain = levelToGain(values.preLevel);
    if (carriesValue(kParameters[kDryLevel], values.dryLevel)) dryGain = levelToGain(values.dryLevel);
    if (carriesValue(kParameters[kWetLevel], values.wetLevel)) wetGain = levelToGain(values.wetLevel);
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

void DelayMachine::InitHook(HostValue value) {
    DelegatingMachine::InitHook(value);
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
#if defined(PELMOT_DELAY_PATH)
    // A library of the tests and benchmarks, built for one path: that one wherever it runs.
    const int32_t widest = delay_path::widestPath();
    signalPath = PELMOT_DELAY_PATH < widest ? PELMOT_DELAY_PATH : widest;
#else
    signalPath = delay_path::widestPath();
#endif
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
    delay_path::run(signalPath, *this, samples, count, hasInput);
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

#include "drive_machine.h"

#include "../frame/parameter_block.h"
#include "drive_path.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>

namespace {

enum ParameterIndex : int32_t { kThreshold, kDrive, kAmount, kParameterCount };

// One row per parameter, in index order. Tick and FormatValue read the Threshold row's maxValue
// (the 0 dB point) and every row's noValue from here, so the description and the code cannot
// drift apart.
constexpr ParameterInfo kParameters[kParameterCount] = {
    parameterRecord(kValueTypeWord, "Threshold", 0, 640, 10),
    parameterRecord(kValueTypeWord, "Drive", 0, 32767, 4096),
    parameterRecord(kValueTypeWord, "Amount", 0, 16383, 4096),
};

const ParameterInfo* const kParameterPointers[] = {
    &kParameters[kThreshold],
    &kParameters[kDrive],
    &kParameters[kAmount],
};
static_assert(sizeof kParameterPointers / sizeof kParameterPointers[0] == kParameterCount, "one pointer per row");

static_assert(sizeof(DriveMachine::GlobalValues) == parameterValueOffset(kParameters, kParameterCount),
              "GlobalValues holds each value at its width, without gaps");
PELMOT_ASSERT_VALUE_AT(DriveMachine::GlobalValues, threshold, kParameters, kThreshold);
PELMOT_ASSERT_VALUE_AT(DriveMachine::GlobalValues, drive, kParameters, kDrive);
PELMOT_ASSERT_VALUE_AT(DriveMachine::GlobalValues, amount, kParameters, kAmount);

// The host reaches the parameter block at a fixed distance from the object's start: right after
// the nine header words. offsetof on this polymorphic class is the layout the host relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DriveMachine, extension) == 7 * sizeof(void*), "extension at header word 7");
static_assert(offsetof(DriveMachine, values) == 9 * sizeof(void*), "GlobalValues after the header");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(DriveMachine, values) == 36, "GlobalValues at byte 36");
#endif
#pragma GCC diagnostic pop

// clang-format off
const char kAboutText[] =
    "pelmot Brumex " PELMOT_VERSION "\n"
    "A stereo drive: scales the signal down as Drive and Amount rise and pushes every sample "
    "above the threshold out by a fixed step.";
// clang-format on

// The gain and step constants are single-precision values; the arithmetic on them is double.
const float kAmountScale = 1.0f / 65535.0f;  // 1.5259022e-05
const float kDriveScale = 1.0f / 32767.0f;   // 3.0518509e-05
const float kTenth = 0.1f;
const float kTwentieth = 0.05f;
const float kFullScale = 32767.0f;

// Sized for the longest text any 32-bit value gives, INT32_MIN's.
char valueText[sizeof "-214748432.0dB"];

// Tenths of a decibel counted from the Threshold row's maxValue. Taken in double, where the
// difference of two 32-bit values is exact.
double decibels(int32_t value) { return (static_cast<double>(value) - kParameters[kThreshold].maxValue) * kTenth; }

// 10^(dB / 20) on the 16-bit scale: the maxValue gives exactly 32767.
float thresholdLevelOf(uint16_t value) {
    return static_cast<float>(pow(10.0, decibels(value) * kTwentieth) * kFullScale);
}

// The step takes the sample's sign; a zero of either sign takes +step.
inline float signedStep(float x, float step) { return x < 0.0f ? -step : step; }

}  // namespace

// clang-format off
const MachineInfo kDriveInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0, 0,
    kParameterCount, 0, kParameterPointers,
    0, NULL,
    "pelmot Brumex", "Brumex", "pelmot", "About...", NULL,
};
// clang-format on

DriveMachine::DriveMachine() : signalPath(drive_path::kPathBaseline) { globalValues = &values; }

void DriveMachine::InitHook(HostValue value) {
    DelegatingMachine::InitHook(value);
    thresholdLevel = 0.0f;
    driveValue = 0.0f;
    amountValue = 0.0f;
    stepL = 0.0f;
    stepR = 0.0f;
#if defined(PELMOT_DRIVE_PATH)
    // A library of the tests and benchmarks, built for one path: that one wherever it runs.
    const int32_t widest = drive_path::widestPath();
    signalPath = PELMOT_DRIVE_PATH < widest ? PELMOT_DRIVE_PATH : widest;
#else
    signalPath = drive_path::widestPath();
#endif
}

void DriveMachine::Tick() {
    if (carriesValue(kParameters[kThreshold], values.threshold)) thresholdLevel = thresholdLevelOf(values.threshold);
    if (carriesValue(kParameters[kDrive], values.drive)) driveValue = static_cast<float>(values.drive);
    if (carriesValue(kParameters[kAmount], values.amount)) amountValue = static_cast<float>(values.amount);
}

bool DriveMachine::StereoWork(float* samples, int32_t count, int32_t mode) {
    if (mode == 0 || mode == kModeOutput) return false;
    if (mode == kModeInput) return true;  // input, but no output wanted: the buffer passes as it is

    // g = (1 - Amount/65535) (1 - Drive/32767), exact products in double: with Drive at 32767 the
    // second factor is about 9.3e-10, which float arithmetic would round to 0.
    const double gain =
        (1.0 - static_cast<double>(amountValue) * kAmountScale) * (1.0 - static_cast<double>(driveValue) * kDriveScale);
    const float step = static_cast<float>(static_cast<double>(driveValue) * amountValue * kAmountScale);
    const float threshold = thresholdLevel;
    if (count <= 0) return true;

    // Left and right are treated alike and each sample on its own, so the interleaved buffer is
    // one run of 2 * count samples.
    // stepL and stepR keep the steps of the block's last frame. Nothing reads them: each frame's
    // step is formed afresh in the loop, so they are written once here rather than per sample.
    float* const last = samples + 2 * static_cast<size_t>(count - 1);
    stepL = signedStep(last[0], step);
    stepR = signedStep(last[1], step);
    const drive_path::BlockValues block = {gain, step, threshold};
    drive_path::run(signalPath, samples, 2 * static_cast<size_t>(count), block);
    return true;
}

void DriveMachine::RunCommand(int32_t index) {
    if (index == 0) hostCallbacks->ShowMessage(kAboutText);
}

const char* DriveMachine::FormatValue(int32_t parameter, int32_t value) {
    if (parameter != kThreshold) return NULL;
    snprintf(valueText, sizeof valueText, "%.1fdB", decibels(value));
    return valueText;
}

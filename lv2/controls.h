// How a parameter shows as an LV2 control: in the unit a person reads (dB, %, Hz) where the
// machine's integer steps stand for one, as the integer itself where they are counts or a list.
#ifndef PELMOT_LV2_CONTROLS_H
#define PELMOT_LV2_CONTROLS_H

#include <stdint.h>

#include <cmath>

namespace pelmot::lv2 {

enum class ControlKind {
    Count,  // the machine's integer: lengths, amounts
    List,   // an enumeration, labelled with the machine's value texts
    Level,  // decibels
    Percent,
    Frequency,  // Hz, on a logarithmic scale from kFrequencyZero
};

// control = (raw - zero) * numerator / denominator. The step is a ratio of integers so that every
// control value of a raw value, and its text in the Turtle files, is exact (-96 dB, -98.4375 %).
struct ControlScale {
    ControlKind kind;
    int32_t zero;
    int32_t numerator;
    int32_t denominator;
};

constexpr ControlScale kCountScale = {ControlKind::Count, 0, 1, 1};
constexpr ControlScale kListScale = {ControlKind::List, 0, 1, 1};
constexpr ControlScale kFrequencyScale = {ControlKind::Frequency, 0, 1, 1};
// Tenths of a decibel from the raw value that stands for 0 dB.
constexpr ControlScale levelScale(int32_t zeroDecibels) { return {ControlKind::Level, zeroDecibels, 1, 10}; }
// Percent of a factor (raw - zero) / 64: steps of 1.5625 %.
constexpr ControlScale percentScale(int32_t zero) { return {ControlKind::Percent, zero, 25, 16}; }

// When a change of the control reaches the machine.
enum class ControlTiming {
    InBlock,  // in the block the host sends it, through a Tick of the changed values alone
    Glide,    // a level: in that block too, then stepped from the old gain over kGlideSeconds
    AtTick,   // at the next tick, where a Tick between ticks would change what the machine does
};

struct ControlRow {
    const char* parameter;  // the name in the machine's records
    ControlScale scale;
    ControlTiming timing;
    const char* label;    // the port's name
    const char* comment;  // what it does to the sound
    // A logarithmic control's lowest value stands for the machine's 0 Hz: the label of its scale
    // point.
    const char* zeroLabel = nullptr;
};

// A logarithmic scale needs bounds of one sign, so the machine's 0 Hz shows as 0.25 Hz, its
// lowest value; it rounds to 0 as every value below 0.5 Hz does, so every step stays reachable.
constexpr double kFrequencyZero = 0.25;

inline double controlValue(const ControlScale& scale, int32_t raw) {
    if (scale.kind == ControlKind::Frequency && raw <= 0) return kFrequencyZero;
    return static_cast<double>(raw - scale.zero) * scale.numerator / scale.denominator;
}

// The nearest raw value within min..max; NaN keeps `last`. In double, so that every float a
// host may send lands on the step a person would expect: -6.3f is 897 (-6.3 dB), not 896.
inline int32_t rawValue(const ControlScale& scale, float control, int32_t min, int32_t max, int32_t last) {
    if (std::isnan(control)) return last;
    const double raw = static_cast<double>(control) * scale.denominator / scale.numerator + scale.zero;
    if (raw <= min) return min;
    if (raw >= max) return max;
    return static_cast<int32_t>(std::lround(raw));
}

}  // namespace pelmot::lv2

#endif

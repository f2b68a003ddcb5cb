#include "demo.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace pelmot::render {

namespace {

struct Note {
    double start;      // seconds
    double frequency;  // Hz
    double pan;        // 0 left .. 1 right
};

// A falling and rising A minor figure, eight notes of 0.375 s, then room for the last to ring.
const Note kNotes[] = {
    {0.000, 220.00, 0.30}, {0.375, 261.63, 0.70}, {0.750, 329.63, 0.35}, {1.125, 440.00, 0.65},
    {1.500, 392.00, 0.30}, {1.875, 329.63, 0.70}, {2.250, 246.94, 0.40}, {2.625, 220.00, 0.60},
};
const double kLength = 4.0;      // seconds
const float kPeak = 16000.0f;    // about -6 dBFS
const double kNoteLength = 1.2;  // seconds each string rings

}  // namespace

// Karplus-Strong strings: a burst of noise circulating through a delay of one period, averaged
// with its neighbour at every pass, which damps the high partials first as a plucked string does.
DemoSource::DemoSource() {
    const size_t frames = static_cast<size_t>(kLength * kRate);
    samples_.assign(2 * frames, 0.0f);
    std::minstd_rand noise(20261218);  // its sequence is fixed by the standard: the same demo everywhere
    for (const Note& note : kNotes) {
        const size_t period = static_cast<size_t>(std::lround(kRate / note.frequency));
        std::vector<float> string(period);
        for (float& s : string) s = static_cast<float>(noise()) / static_cast<float>(noise.max()) * 2.0f - 1.0f;
        const size_t first = static_cast<size_t>(note.start * kRate);
        const size_t last = std::min(frames, first + static_cast<size_t>(kNoteLength * kRate));
        const float left = static_cast<float>(1.0 - note.pan), right = static_cast<float>(note.pan);
        for (size_t frame = first, at = 0; frame < last; ++frame) {
            const size_t next = (at + 1) % period;
            const float sample = string[at];
            string[at] = 0.996f * 0.5f * (string[at] + string[next]);
            at = next;
            samples_[2 * frame] += sample * left;
            samples_[2 * frame + 1] += sample * right;
        }
    }
    float peak = 0.0f;
    for (float s : samples_) peak = std::max(peak, std::fabs(s));
    for (float& s : samples_) s = std::round(s * kPeak / peak);  // whole steps, as a 16-bit file holds
}

int64_t DemoSource::read(float* stereo, int64_t count) {
    const size_t n = std::min(static_cast<size_t>(count), samples_.size() / 2 - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(2 * position_), 2 * n, stereo);
    position_ += n;
    return static_cast<int64_t>(n);
}

}  // namespace pelmot::render
